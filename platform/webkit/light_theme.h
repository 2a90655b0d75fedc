// The page is designed light: a dark desktop theme, at start or switched to
// while the window is open, reaches neither the page nor the dialogs.
#pragma once

#include <gtk/gtk.h>

namespace dazo {

// Before the toolkit starts: a GTK_THEME of the form "Name:dark" loses ":dark".
void keep_light_before_init();

// After: the settings lose their dark variant now and whenever it comes back.
void keep_light(GtkSettings* settings);

}  // namespace dazo
