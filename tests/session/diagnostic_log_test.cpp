// The diagnostic log over a pipe of the test's own: a report never waits on the descriptor (a
// wait there once froze a host whose supervisor read nothing), the lines come out whole and in
// order, the lines that find the queue full are counted where they went missing, and everything
// queued is out once the log is closed.
#include "session/base/diagnostic_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace parlix::session {
namespace {

using namespace std::chrono_literals;

// Long enough never to be reached unless the log is broken; no test measures it.
constexpr auto kNoEnd = 60s;

class DiagnosticLogTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(pipe(pipe_), 0); }
    void TearDown() override {
        CloseWritingEnd();
        if (reader_.joinable()) {
            reader_.join();
        }
        if (pipe_[0] >= 0) {
            close(pipe_[0]);
        }
    }

    // Fills the pipe to the last byte, then leaves its writing end blocking again; the bytes
    // written.
    std::size_t FillPipe() {
        const int flags = fcntl(pipe_[1], F_GETFL);
        fcntl(pipe_[1], F_SETFL, flags | O_NONBLOCK);
        std::size_t filled = 0;
        const std::string chunk(4096, '#');
        for (std::size_t size : {chunk.size(), std::size_t{1}}) {
            for (ssize_t n; (n = write(pipe_[1], chunk.data(), size)) > 0;) {
                filled += static_cast<std::size_t>(n);
            }
        }
        fcntl(pipe_[1], F_SETFL, flags);
        return filled;
    }
    // Reads everything the pipe will ever hold, on a thread of its own, until the writing end
    // is closed.
    void StartReading() {
        reader_ = std::thread([this] {
            char buffer[8192];
            for (ssize_t n; (n = read(pipe_[0], buffer, sizeof buffer)) > 0;) {
                read_.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }
    // What the reader got, once the log is closed.
    std::string AllRead() {
        CloseWritingEnd();
        reader_.join();
        return read_;
    }
    // What the pipe holds now, without waiting.
    std::string ReadNow() {
        fcntl(pipe_[0], F_SETFL, fcntl(pipe_[0], F_GETFL) | O_NONBLOCK);
        std::string all;
        char buffer[8192];
        for (ssize_t n; (n = read(pipe_[0], buffer, sizeof buffer)) > 0;) {
            all.append(buffer, static_cast<std::size_t>(n));
        }
        return all;
    }
    void CloseWritingEnd() {
        if (pipe_[1] >= 0) {
            close(pipe_[1]);
            pipe_[1] = -1;
        }
    }

    int pipe_[2] = {-1, -1};
    std::thread reader_;
    std::string read_;
};

TEST_F(DiagnosticLogTest, LinesComeOutWholeAndInOrderAndAllAreOutOnceClosed) {
    StartReading();
    std::string expected;
    {
        constexpr std::size_t kCapacity = 8;
        DiagnosticLog log(pipe_[1], kCapacity);
        for (std::size_t i = 0; i < 200; ++i) {
            if (i % kCapacity == 0) {
                ASSERT_TRUE(log.Flush(kNoEnd));  // room for the next batch
            }
            const std::string line = "parlix: dropped player " + std::to_string(i) + " (127.0.0.1)";
            EXPECT_TRUE(log.Report(line));
            expected += line + "\n";
        }
        const std::string longLine(kMaxLineBytes + 50, 'y');
        ASSERT_TRUE(log.Flush(kNoEnd));
        EXPECT_TRUE(log.Report(longLine));
        expected += longLine.substr(0, kMaxLineBytes) + "\n";
        EXPECT_TRUE(log.Report("parlix: the last before the close"));
        expected += "parlix: the last before the close\n";
        log.Close();
        EXPECT_FALSE(log.Report("parlix: after the close")) << "a closed log takes nothing";
    }
    EXPECT_EQ(AllRead(), expected);
}

TEST_F(DiagnosticLogTest, AReportOfManyLinesComesOutWholeWithEachLineBounded) {
    StartReading();
    std::string report = "parlix: no session found; searched:";
    for (int i = 0; i < 300; ++i) {
        report += "\nparlix:   10.0." + std::to_string(i) + ".255:29170 (lan): no answer";
    }
    const std::string longLine(kMaxLineBytes + 50, 'y');
    {
        DiagnosticLog log(pipe_[1], 2);
        EXPECT_TRUE(log.ReportLines(report + "\n" + longLine + "\nparlix: and after it"));
        EXPECT_TRUE(log.Report("parlix: the next report"));
        log.Close();
    }
    EXPECT_EQ(AllRead(), report + "\n" + longLine.substr(0, kMaxLineBytes) +
                             "\nparlix: and after it\nparlix: the next report\n");
}

TEST_F(DiagnosticLogTest, AFlushReturnsOnceTheLinesBeforeItAreWritten) {
    DiagnosticLog log(pipe_[1], 8);
    EXPECT_TRUE(log.Report("parlix: one"));
    EXPECT_TRUE(log.Report("parlix: two"));
    ASSERT_TRUE(log.Flush(kNoEnd));
    EXPECT_EQ(ReadNow(), "parlix: one\nparlix: two\n");
}

TEST_F(DiagnosticLogTest, AStuckPipeHoldsUpNoReporterAndTheLinesLeftOutAreCountedInPlace) {
    const std::size_t filler = FillPipe();
    DiagnosticLog log(pipe_[1], 3);
    // Nobody reads: a report that waited on the pipe would never return.
    EXPECT_TRUE(log.Report("parlix: a1"));
    EXPECT_TRUE(log.Report("parlix: a2"));
    EXPECT_TRUE(log.Report("parlix: a3"));
    for (const char* leftOut : {"parlix: b1", "parlix: b2"}) {
        EXPECT_FALSE(log.Report(leftOut)) << "the queue holds three lines";
    }
    StartReading();
    ASSERT_TRUE(log.Flush(kNoEnd)) << "the pipe drains";
    EXPECT_TRUE(log.Report("parlix: c1"));
    log.Close();
    const std::string out = AllRead();
    ASSERT_GE(out.size(), filler);
    EXPECT_EQ(out.substr(filler),
              "parlix: a1\nparlix: a2\nparlix: a3\n"
              "parlix: 2 diagnostic lines left out (standard error was not keeping up)\n"
              "parlix: c1\n");
}

TEST_F(DiagnosticLogTest, OnceAFlushRanOutOfTimeTheNextDoNotWaitOnTheSamePipe) {
    const std::size_t filler = FillPipe();
    DiagnosticLog log(pipe_[1], 8);
    EXPECT_TRUE(log.Report("parlix: waiting"));
    EXPECT_FALSE(log.Flush(10ms)) << "nothing can be written";
    // The pipe is as stuck as before: a flush that waited would not return.
    EXPECT_FALSE(log.Flush(std::chrono::hours(24)));
    StartReading();
    log.Close();
    EXPECT_EQ(AllRead().substr(filler), "parlix: waiting\n") << "closing still wrote it";
}

TEST_F(DiagnosticLogTest, AReaderThatIsGoneCostsTheLineAndNothingElse) {
    close(pipe_[0]);
    pipe_[0] = -1;
    DiagnosticLog log(pipe_[1], 4);
    // A write would raise SIGPIPE and end this test's process.
    EXPECT_TRUE(log.Report("parlix: nobody reads this"));
    log.Close();
}

}  // namespace
}  // namespace parlix::session
