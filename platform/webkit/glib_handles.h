// Owners of the GLib, GObject and libsoup handles the window keeps.
#pragma once

#include <glib-object.h>

#include "base/c_handle.h"

namespace dazo {

template <class T>
using GObjectPtr = CHandle<T, g_object_unref>;

using GErrorPtr = CHandle<GError, g_error_free>;
using GCharPtr = CHandle<gchar, g_free>;

}  // namespace dazo
