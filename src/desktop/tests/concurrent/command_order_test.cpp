// Inline commands run on the caller's thread in call order while task commands run elsewhere: pushes reach the
// mixer one after the other, in the page's order, while a long task command holds a pool thread.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

#include "audio_out/fake_host.h"
#include "audio_out/mix.h"
#include "audio_out/output_worker.h"
#include "base/task.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/tests/command_harness.h"

namespace orvek::desktop::commands {
namespace {

using testing::resolved;
using testing::start_call;

TEST(CommandOrder, PushesReachTheMixerInOrderWhileALongTaskRuns) {
  auto started = TaskRuntime::start({});
  ASSERT_TRUE(started);
  std::unique_ptr<TaskRuntime> runtime = std::move(*started);
  auto mixer = std::make_shared<audio_out::TrackMixer>();
  auto host = std::make_shared<audio_out::FakeHost>();
  auto audio = audio_out::start_audio_output(mixer, {}, host);

  // A stand-in for a slow engine job: it holds a pool thread until the test lets it go.
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  CommandBodies bodies = builtin_bodies();
  ASSERT_TRUE(bodies.replace_task("stop_all", [entered, released](std::shared_ptr<const CommandContext> ctx,
                                                                    Call& call) -> Task<void> {
    Task<std::optional<int>> job = on_pool(*ctx, call, [entered, released] {
      entered->set_value();
      released.wait();
      return 0;
    });
    std::optional<int> done = co_await std::move(job);
    if (done) call.resolve_null();
  }));
  CommandContext ctx;
  ctx.audio = audio;
  ctx.runtime = runtime.get();
  ctx.bodies = std::make_shared<const CommandBodies>(std::move(bodies));
  const shell::InvokeHandler handler = make_invoke_handler(std::move(ctx));

  auto long_call = start_call(handler, "stop_all");
  ASSERT_TRUE(long_call.taken);
  entered->get_future().wait();

  // The first push sets the lead-in of an empty track; the second, if it came first, would find a track whose
  // length is 3 after the first; the lengths after each call show the order.
  auto first = start_call(handler, "audio_output_push", R"({"track":"v","pcm":[1,2,3]})");
  ASSERT_TRUE(first.ready());
  EXPECT_EQ(first.get(), resolved("null"));
  EXPECT_EQ(mixer->track_info("v")->length, 3u);
  auto second = start_call(handler, "audio_output_push", R"({"track":"v","pcm":[4,5]})");
  ASSERT_TRUE(second.ready());
  EXPECT_EQ(second.get(), resolved("null"));
  EXPECT_EQ(mixer->track_info("v")->length, 5u);
  EXPECT_EQ(mixer->track_info("v")->position, -400.0);
  EXPECT_FALSE(long_call.ready());

  release->set_value();
  EXPECT_EQ(long_call.get(), resolved("null"));
  runtime->shutdown();
}

}  // namespace
}  // namespace orvek::desktop::commands
