// A file dragged from another window onto a page: a GTK drag source in this process, moved by xdotool.

#include <gtk/gtk.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/write.h"
#include "harness.h"

namespace orvek::desktop::shell::testing {
namespace {

std::string text_of(const std::optional<json::Value>& v) { return v ? json::write_compact(*v) : "(no report)"; }

class DragAndDrop : public ::testing::Test {
 protected:
  void TearDown() override {
    if (source) gtk_widget_destroy(source);
    close_and_wait("main");
  }
  GtkWidget* source = nullptr;
};

TEST_F(DragAndDrop, DroppedFileReachesThePageWithItsPath) {
  open_fixture("main", "Orvek drop target", 800, 600);
  ASSERT_TRUE(run_pumping("xdotool search --name '^Orvek drop target$' windowmove 400 0"));

  source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(source), "Orvek drag source");
  gtk_window_set_default_size(GTK_WINDOW(source), 200, 200);
  gtk_window_move(GTK_WINDOW(source), 0, 0);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(source), box);
  GtkTargetEntry target{const_cast<char*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* sel, guint, guint, gpointer) {
                     gchar* uris[2] = {};
                     uris[0] = const_cast<gchar*>("file:///tmp/orvek%20drop/rec%C3%A9.cu8");
                     gtk_selection_data_set_uris(sel, uris);
                   }),
                   nullptr);
  gtk_widget_show_all(source);
  bool mapped = false;
  g_signal_connect(source, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     *static_cast<bool*>(p) = true;
                     return FALSE;
                   }),
                   &mapped);
  ASSERT_TRUE(pump_until([&] { return mapped; }));

  ASSERT_TRUE(run_pumping("xdotool mousemove --sync 100 100 mousedown 1 mousemove --sync 120 120 "
                          "mousemove --sync 300 150 mousemove --sync 720 310"));
  // The source lets go only once the page has taken the drag (its answer to the last position has come back).
  auto enter = wait_report("main", "drag:enter");
  ASSERT_TRUE(run_pumping("xdotool mouseup 1"));
  auto drop = wait_report("main", "drag:drop");
  ASSERT_TRUE(enter);
  EXPECT_EQ(enter->find("paths")->as_array().size(), 0u);
  ASSERT_TRUE(drop) << "no drop";
  EXPECT_EQ(json::write_compact(*drop->find("paths")), R"(["/tmp/orvek drop/recé.cu8"])");
  const json::Value* pos = drop->find("position");
  ASSERT_TRUE(pos);
  // The pointer stood 320 device pixels into the page: GTK's logical position times the scale, which the
  // page divides by its pixel ratio once.
  EXPECT_EQ(json::write_compact(*pos), R"({"x":320,"y":310})");
  run_case("ratio");
  const char* scale = std::getenv("GDK_SCALE");
  EXPECT_EQ(text_of(wait_report("main", "ratio")), scale ? scale : "1");
}

}  // namespace
}  // namespace orvek::desktop::shell::testing
