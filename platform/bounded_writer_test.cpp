#include "platform/bounded_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "app/stop.h"

namespace telclock::platform {
namespace {

// After a stop, a pipe nobody reads uses up the half second of grace; a
// regular file written after it (the report line on standard error, say)
// still gets all of its bytes, as a file never keeps a write waiting.
TEST(BoundedWriterTest, AFileStillTakesTheWriteOnceTheGraceIsSpent) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  char path[] = "/tmp/telclock-bounded-writer-XXXXXX";
  const int file = mkostemp(path, O_CLOEXEC);
  ASSERT_GE(file, 0);
  unlink(path);

  g_stop_signal = SIGTERM;
  const std::string block(1 << 20, 'x');  // more than a pipe holds
  EXPECT_FALSE(WriteAll(pipe_fds[1], block.data(), block.size()));  // the grace runs out
  const std::string line = "telclock: stopped by SIGTERM\n";
  EXPECT_TRUE(WriteAll(file, line.data(), line.size()));
  g_stop_signal = 0;

  char back[64] = {};
  EXPECT_EQ(pread(file, back, sizeof back, 0), static_cast<ssize_t>(line.size()));
  EXPECT_EQ(std::string(back), line);
  close(file);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

}  // namespace
}  // namespace telclock::platform
