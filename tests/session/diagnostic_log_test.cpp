// Reports from the network thread never wait on standard error: with a pipe that nobody drains
// the line is left out (a wait there once froze a host whose supervisor read nothing), and with
// room it arrives whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "session/diagnostic_log.h"

namespace parlix::session {
namespace {

class DiagnosticLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pipe(pipe_), 0);
        savedError_ = dup(STDERR_FILENO);
        ASSERT_GE(dup2(pipe_[1], STDERR_FILENO), 0);
    }
    void TearDown() override {
        dup2(savedError_, STDERR_FILENO);
        close(savedError_);
        close(pipe_[0]);
        close(pipe_[1]);
    }
    // Fills the pipe to the last byte, then leaves its writing end blocking again.
    void FillPipe() {
        int flags = fcntl(pipe_[1], F_GETFL);
        fcntl(pipe_[1], F_SETFL, flags | O_NONBLOCK);
        const std::string chunk(4096, 'x');
        while (write(pipe_[1], chunk.data(), chunk.size()) > 0) {
        }
        while (write(pipe_[1], chunk.data(), 1) > 0) {
        }
        fcntl(pipe_[1], F_SETFL, flags);
    }
    std::string Drain() {
        fcntl(pipe_[0], F_SETFL, fcntl(pipe_[0], F_GETFL) | O_NONBLOCK);
        std::string all;
        char buffer[8192];
        for (ssize_t n; (n = read(pipe_[0], buffer, sizeof buffer)) > 0;) {
            all.append(buffer, static_cast<std::size_t>(n));
        }
        return all;
    }

    int pipe_[2] = {-1, -1};
    int savedError_ = -1;
};

TEST_F(DiagnosticLogTest, AFullPipeLeavesTheLineOutAtOnce) {
    FillPipe();
    EXPECT_FALSE(ReportWithoutWaiting("parlix: dropped player 7 (127.0.0.1): silent"));
    std::string drained = Drain();
    EXPECT_EQ(drained.find("dropped"), std::string::npos);
}

TEST_F(DiagnosticLogTest, WithRoomTheLineArrivesWholeWithItsEnd) {
    EXPECT_TRUE(ReportWithoutWaiting("parlix: dropped player 7 (127.0.0.1): silent"));
    EXPECT_EQ(Drain(), "parlix: dropped player 7 (127.0.0.1): silent\n");
}

}  // namespace
}  // namespace parlix::session
