/*
 * Serves two sources from one thread: session events, and command lines read from a descriptor.
 * After a wait, waiting events are written first, up to a fixed batch, and then a single read
 * supplies lines that are carried out in order. Quit, end of input, a failed read and lost output
 * all end the loop by setting done_, which both halves check as they go; a failing poll() returns
 * directly. A lost session does not stop the loop, it only decides the exit code afterwards.
 */
#include "tools/participant_loop.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "tools/command_reader.h"

namespace parlix::cli {
namespace {

// Messages taken per wake-up before input is looked at again, so that a busy session cannot
// starve the commands.
constexpr int kMessagesPerPass = 256;
// After wake-ups that repeatedly found nothing, the descriptor may stay readable; waiting this
// long before looking at it again keeps the loop from spinning on it.
constexpr int kRetryAfterEmptyWakeupsMs = 10;
constexpr int kEmptyWakeupsBeforeRetry = 3;

class Loop {
  public:
    Loop(SessionParticipant& participant, EventWriter& writer, int input)
        : participant_(participant), writer_(writer), input_(input) {}

    int Run() {
        while (!done_) {
            std::array<pollfd, 2> watched{};
            watched[0] = {input_, POLLIN, 0};
            // poll() skips an entry whose descriptor is -1 and leaves its revents at 0, so during
            // a back-off only input or a signal can end the wait before the 10 ms are over.
            watched[1] = {backingOff_ ? -1 : participant_.WakeupDescriptor(), POLLIN, 0};
            const int timeout = backingOff_ ? kRetryAfterEmptyWakeupsMs : -1;
            // Cleared before waiting, so a back-off covers one wait and the descriptor is watched
            // again on the next pass.
            backingOff_ = false;
            const int ready = poll(watched.data(), watched.size(), timeout);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                std::fprintf(stderr, "parlix-cli: poll failed: %s\n", std::strerror(errno));
                return kExitOutputFailure;
            }
            // A timed-out wait after backing off tries the queue again.
            if (ready == 0 || (watched[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                TakeMessages(true);
            }
            // Hang-up and error lead to a read as well, because read() is what reports the end of
            // input or the cause.
            if (!done_ && (watched[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                ReadInput();
            }
        }
        // Lost output is tested first, so it decides the exit code even when the session was lost
        // too.
        if (outputLost_) {
            std::fprintf(stderr, "parlix-cli: standard output is closed\n");
            return kExitOutputFailure;
        }
        if (participant_.SessionLost()) {
            const std::string& why = participant_.LostReason();
            std::fprintf(stderr, "parlix-cli: the session was lost%s%s\n", why.empty() ? "" : ": ",
                         why.c_str());
            return kExitSessionLost;
        }
        return kExitNormal;
    }

  private:
    void Write(const Event& event) {
        if (!writer_.Write(event)) {
            outputLost_ = true;
            done_ = true;
        }
    }

    // woken: called because the wake-up descriptor was readable (or the retry wait ended).
    void TakeMessages(bool woken) {
        for (int taken = 0; taken < kMessagesPerPass && !done_; ++taken) {
            std::optional<Event> event = participant_.ReceiveOne();
            if (event) {
                Write(*event);
                continue;
            }
            // A drain ahead of a command often finds nothing, which tells nothing about the
            // descriptor, so it leaves the count alone.
            if (!woken) {
                return;
            }
            // A wake-up counts as empty only if its first receive found nothing. When the count
            // reaches 3, it restarts at 0 and the next wait ignores the descriptor; if the try
            // after that wait is empty too, it counts as 1 of the next 3.
            emptyWakeups_ = taken == 0 ? emptyWakeups_ + 1 : 0;
            if (emptyWakeups_ >= kEmptyWakeupsBeforeRetry) {
                emptyWakeups_ = 0;
                backingOff_ = true;
            }
            return;
        }
    }

    void ReadInput() {
        std::array<char, 65536> chunk;
        // One read per pass: input left over keeps the descriptor readable, so poll() returns
        // again after events have had their turn.
        const ssize_t count = read(input_, chunk.data(), chunk.size());
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                return;
            }
            std::fprintf(stderr, "parlix-cli: reading standard input failed: %s\n",
                         std::strerror(errno));
            done_ = true;
            return;
        }
        if (count == 0) {
            // Must run before done_ is set, because Handle drops its lines once done_ is true.
            Handle(reader_.Finish());
            done_ = true;
            return;
        }
        Handle(reader_.Feed(std::span<const char>(chunk.data(), static_cast<std::size_t>(count))));
    }

    void Handle(const std::vector<InputLine>& lines) {
        for (const InputLine& line : lines) {
            // Lines that arrived in the same chunk after the output was lost are not carried out.
            if (done_) {
                return;
            }
            if (line.tooLong) {
                Write(ErrorEvent("the command line is longer than " +
                                 std::to_string(kMaxLineBytes) + " bytes"));
                continue;
            }
            if (IsBlank(line.text)) {
                continue;
            }
            ParsedCommand parsed = ParseCommand(line.text);
            if (auto* malformed = std::get_if<MalformedCommand>(&parsed)) {
                Write(ErrorEvent(malformed->reason));
                continue;
            }
            const Command& command = std::get<Command>(parsed);
            if (command.verb == Verb::Quit) {
                done_ = true;
                return;
            }
            // What the earlier commands caused is written before this one's answer, so that
            // the output reads in the order things happened.
            TakeMessages(false);
            if (done_) {
                return;
            }
            if (std::optional<Event> answer = participant_.Execute(command)) {
                Write(*answer);
            }
        }
    }

    // Borrowed from the caller, as the writer is; both must outlive Run().
    SessionParticipant& participant_;
    EventWriter& writer_;
    int input_;
    LineReader reader_;
    bool done_ = false;
    bool outputLost_ = false;
    bool backingOff_ = false;
    int emptyWakeups_ = 0;
};

}  // namespace

int RunParticipant(SessionParticipant& participant, EventWriter& writer, int inputDescriptor) {
    return Loop(participant, writer, inputDescriptor).Run();
}

}  // namespace parlix::cli
