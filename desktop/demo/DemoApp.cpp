// A small GTK application for the virtual desktop: a text entry, a notes
// area, a counter with "Increment" and "Clear" buttons, a check box and a
// status label, and an icon of its own. Every widget carries a fixed
// accessible id ("demo.*") so its accessibility tree has stable names, and the
// window opens at a fixed size.
//
// Usage: corvane-demo [--title TITLE]

#include <gtk/gtk.h>

#include <cstring>
#include <string>

namespace {

constexpr int kWidth = 480;
constexpr int kHeight = 400;

struct Demo {
  GtkWidget* entry = nullptr;
  GtkWidget* notes = nullptr;
  GtkWidget* count = nullptr;
  GtkWidget* status = nullptr;
  int counter = 0;
};

// Gives a widget its name (for style and lookup) and its accessible id.
void identify(GtkWidget* widget, const char* id) {
  gtk_widget_set_name(widget, id);
  atk_object_set_accessible_id(gtk_widget_get_accessible(widget), id);
}

void showCount(Demo& demo) {
  std::string text = "Count: " + std::to_string(demo.counter);
  gtk_label_set_text(GTK_LABEL(demo.count), text.c_str());
}

void onIncrement(GtkButton*, gpointer data) {
  auto& demo = *static_cast<Demo*>(data);
  ++demo.counter;
  showCount(demo);
}

void onClear(GtkButton*, gpointer data) {
  auto& demo = *static_cast<Demo*>(data);
  gtk_entry_set_text(GTK_ENTRY(demo.entry), "");
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(demo.notes)), "", 0);
  demo.counter = 0;
  showCount(demo);
}

void onOptionToggled(GtkToggleButton* button, gpointer data) {
  auto& demo = *static_cast<Demo*>(data);
  gtk_label_set_text(GTK_LABEL(demo.status),
                     gtk_toggle_button_get_active(button) ? "Option: on" : "Option: off");
}

// A caption above `widget`, which takes the caption as its accessible name.
GtkWidget* labelled(const char* text, GtkWidget* widget) {
  GtkWidget* label = gtk_label_new(text);
  gtk_widget_set_halign(label, GTK_ALIGN_START);
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), widget);
  atk_object_set_name(gtk_widget_get_accessible(widget), text);
  return label;
}

// The window's icon, drawn here so that no icon theme is needed: a blue
// square with a white bar, 48 x 48.
GdkPixbuf* makeIcon() {
  constexpr int kSide = 48;
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kSide, kSide);
  gdk_pixbuf_fill(icon, 0x2A5DB0FF);
  guchar* pixels = gdk_pixbuf_get_pixels(icon);
  const int stride = gdk_pixbuf_get_rowstride(icon);
  for (int y = 20; y < 28; ++y) {
    for (int x = 8; x < kSide - 8; ++x) {
      guchar* p = pixels + y * stride + x * 4;
      p[0] = p[1] = p[2] = p[3] = 0xFF;
    }
  }
  return icon;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* title = "Corvane Demo";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--title") == 0) title = argv[i + 1];
  }

  Demo demo;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  identify(window, "demo.window");
  GdkPixbuf* icon = makeIcon();
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  g_object_unref(icon);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(column), 12);
  gtk_container_add(GTK_CONTAINER(window), column);

  demo.entry = gtk_entry_new();
  identify(demo.entry, "demo.entry");
  gtk_box_pack_start(GTK_BOX(column), labelled("Text", demo.entry), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), demo.entry, FALSE, FALSE, 0);

  demo.notes = gtk_text_view_new();
  identify(demo.notes, "demo.notes");
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(demo.notes), GTK_WRAP_WORD_CHAR);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  identify(scroller, "demo.notes.scroll");
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
  gtk_container_add(GTK_CONTAINER(scroller), demo.notes);
  gtk_box_pack_start(GTK_BOX(column), labelled("Notes", demo.notes), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), scroller, TRUE, TRUE, 0);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  demo.count = gtk_label_new("Count: 0");
  identify(demo.count, "demo.count");
  GtkWidget* increment = gtk_button_new_with_label("Increment");
  identify(increment, "demo.increment");
  GtkWidget* clear = gtk_button_new_with_label("Clear");
  identify(clear, "demo.clear");
  g_signal_connect(increment, "clicked", G_CALLBACK(onIncrement), &demo);
  g_signal_connect(clear, "clicked", G_CALLBACK(onClear), &demo);
  gtk_box_pack_start(GTK_BOX(row), demo.count, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(row), increment, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), clear, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), row, FALSE, FALSE, 0);

  GtkWidget* option = gtk_check_button_new_with_label("Option");
  identify(option, "demo.option");
  demo.status = gtk_label_new("Option: off");
  identify(demo.status, "demo.status");
  gtk_widget_set_halign(demo.status, GTK_ALIGN_START);
  g_signal_connect(option, "toggled", G_CALLBACK(onOptionToggled), &demo);
  gtk_box_pack_start(GTK_BOX(column), option, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), demo.status, FALSE, FALSE, 0);

  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
