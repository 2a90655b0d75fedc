#include "platform/webkit/drops.h"

#include "core/json.h"
#include "platform/webkit/glib_handles.h"

namespace dazo {
namespace {

struct DropTarget {
  std::function<void(std::string)> deliver;
};

// A drag that began inside the page (text moved in a note, say) is the
// page's own business; the navigation guard keeps it from loading anything.
bool from_the_page(GtkWidget* widget, GdkDragContext* context) {
  return gtk_drag_get_source_widget(context) == widget;
}

// The web view's own handlers would hand a drop from outside to the page's
// engine, which loads a dropped file in place of the application; every
// drag signal of those is answered here and stopped before them.
gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (from_the_page(widget, context)) return FALSE;
  g_signal_stop_emission_by_name(widget, "drag-motion");
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
  if (from_the_page(widget, context)) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (from_the_page(widget, context)) return FALSE;
  g_signal_stop_emission_by_name(widget, "drag-drop");
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  GList* targets = gdk_drag_context_list_targets(context);
  if (g_list_find(targets, uri_list) == nullptr) {
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }
  gtk_drag_get_data(widget, context, uri_list, time);
  return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
             guint time, gpointer user) {
  if (from_the_page(widget, context)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(data)) {
    for (gchar** u = list; *u != nullptr; ++u) uris.emplace_back(*u);
    g_strfreev(list);
  }
  auto paths = dropped_paths(uris);
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  if (!paths.empty()) static_cast<DropTarget*>(user)->deliver(drop_payload(paths));
}

}  // namespace

std::vector<std::string> dropped_paths(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    gchar* host = nullptr;
    GCharPtr path(g_filename_from_uri(uri.c_str(), &host, nullptr));
    GCharPtr owned_host(host);
    // A file of another machine is not a path here.
    bool local = host == nullptr || std::string_view(host) == "localhost";
    if (path && local && path.get()[0] == '/') paths.emplace_back(path.get());
  }
  return paths;
}

std::string drop_payload(const std::vector<std::string>& paths) {
  json::Writer w;
  w.begin_object().key("paths").begin_array();
  for (const auto& p : paths) w.string(p);
  w.end_array().end_object();
  return w.take();
}

void take_file_drops(WebKitWebView* view, std::function<void(std::string payload)> deliver) {
  auto* target = new DropTarget{std::move(deliver)};
  GtkWidget* widget = GTK_WIDGET(view);
  g_signal_connect(widget, "drag-motion", G_CALLBACK(on_motion), nullptr);
  g_signal_connect(widget, "drag-leave", G_CALLBACK(on_leave), nullptr);
  g_signal_connect(widget, "drag-drop", G_CALLBACK(on_drop), nullptr);
  g_signal_connect_data(
      widget, "drag-data-received", G_CALLBACK(on_data), target,
      [](gpointer d, GClosure*) { delete static_cast<DropTarget*>(d); }, GConnectFlags(0));
}

}  // namespace dazo
