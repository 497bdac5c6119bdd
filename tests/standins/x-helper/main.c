// What the window tests need of a desktop that Xvfb alone does not give:
//   x-helper drag-source X Y URI...  a window at X,Y whose label can be dragged as those URIs;
//                                    prints "ready" once shown, then for each drag
//                                    "drag-begin", "drag-failed" when no drop took it,
//                                    and "drag-end"
//   x-helper close WINDOW            asks WINDOW to close the way a window manager does
//                                    (WM_DELETE_WINDOW), as the close button or Alt+F4 would
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char** drag_uris;

static void on_drag_data_get(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* data, guint info,
                             guint time, gpointer user) {
  (void)widget, (void)context, (void)info, (void)time, (void)user;
  gtk_selection_data_set_uris(data, drag_uris);
}

static void on_drag_event(GtkWidget* widget, GdkDragContext* context, gpointer name) {
  (void)widget, (void)context;
  printf("%s\n", (const char*)name);
  fflush(stdout);
}

// No drop took the drag: said before its end, and without the label's slide back.
static gboolean on_drag_failed(GtkWidget* widget, GdkDragContext* context, GtkDragResult result, gpointer user) {
  (void)widget, (void)context, (void)result, (void)user;
  printf("drag-failed\n");
  fflush(stdout);
  return TRUE;
}

static gboolean on_mapped(GtkWidget* widget, GdkEvent* event, gpointer user) {
  (void)widget, (void)event, (void)user;
  printf("ready\n");
  fflush(stdout);
  return FALSE;
}

static int close_window(const char* id) {
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "x-helper: no display\n");
    return 1;
  }
  Window window = (Window)strtoul(id, NULL, 0);
  XEvent event;
  memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "close") == 0) return close_window(argv[2]);
  if (argc < 5 || strcmp(argv[1], "drag-source") != 0) {
    fprintf(stderr, "usage: x-helper drag-source X Y URI... | x-helper close WINDOW\n");
    return 2;
  }
  gtk_init(NULL, NULL);
  drag_uris = argv + 4;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 160);
  gtk_window_move(GTK_WINDOW(window), atoi(argv[2]), atoi(argv[3]));
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, NULL, 0, GDK_ACTION_COPY);
  gtk_drag_source_add_uri_targets(box);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), NULL);
  g_signal_connect(box, "drag-begin", G_CALLBACK(on_drag_event), "drag-begin");
  g_signal_connect(box, "drag-failed", G_CALLBACK(on_drag_failed), NULL);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_event), "drag-end");
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
