/*
 * Takes part in a channel through the session library and hands each chat line on with the time it
 * was read. Join does the blocking work and stores the service, player, channel and wake-up
 * descriptor; Attach then gives that descriptor to the event loop, whose wake-ups run Drain. Once
 * a failure text is set, Send refuses. The loop's handler keeps a pointer to the object, so Detach
 * must come before its destruction.
 */
#include "bench/parlix_participant.h"

#include <sys/epoll.h>

#include <cstdio>
#include <variant>

#include "session/service/take_part.h"
#include "session/settings/settings.h"

namespace bench {

namespace {

namespace session = parlix::session;

constexpr std::size_t kMessagesPerWakeup = 512;

const char* StepName(session::StartStep step) {
    switch (step) {
        case session::StartStep::Open:
            return "join";
        case session::StartStep::RootChannel:
            return "root channel";
        case session::StartStep::Player:
            return "player";
        case session::StartStep::Channel:
            return "channel";
    }
    return "start";
}

}  // namespace

ParlixParticipant::ParlixParticipant(std::string name) : name_(std::move(name)) {}

ParlixParticipant::~ParlixParticipant() = default;

// Keeps the first failure reported through here and drops later ones. The result is false in every
// case, so a step can record its failure and return in one statement.
bool ParlixParticipant::Fail(const std::string& step, const std::string& why) {
    if (failure_.empty()) {
        failure_ = name_ + ": " + step + " failed (" + why + ")";
    }
    return false;
}

bool ParlixParticipant::Fail(const std::string& step, const session::Error& error) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(error.result));
    return Fail(step, std::string(code) + (error.words.empty() ? "" : ": " + error.words));
}

bool ParlixParticipant::Join(std::chrono::milliseconds searchTimeout) {
    const session::SettingsResult settings = session::ReadSettings();
    if (!settings.settings) {
        return Fail("settings", settings.error);
    }
    service_ = std::make_unique<session::Service>(*settings.settings);

    const Nanos searchStart = NowNanos();
    Nanos foundAt = 0;
    const std::vector<session::FoundSession> found =
        session::FindJoinableSessions(*service_, searchTimeout, [&](const session::FoundSession&) {
            // Taken inside the callback, so whatever the search still does before returning is not
            // counted as discovery.
            foundAt = NowNanos();
            return false;
        });
    if (found.empty()) {
        return Fail("search", "no session");
    }
    discovery_ = foundAt - searchStart;

    const session::StartResult started = session::JoinAndEnter(*service_, found.front(), name_);
    if (const auto* failure = std::get_if<session::StartFailure>(&started)) {
        return Fail(StepName(failure->step), failure->error);
    }
    const auto& entered = std::get<session::Participation>(started);
    if (entered.channel == 0) {
        return Fail("channel", "the session lists none");
    }
    player_ = entered.player;
    rootGroup_ = entered.channel;
    wakeup_ = service_->WakeupDescriptor();
    // Set last, since Attach and Send rely on it to know that the player, channel and descriptor
    // are in place.
    joined_ = true;
    return true;
}

void ParlixParticipant::Attach(EventLoop& loop) {
    if (joined_) {
        loop.Add(wakeup_, EPOLLIN, [this](std::uint32_t) { Drain(); });
    }
}

void ParlixParticipant::Detach(EventLoop& loop) {
    // The descriptor leaves the loop while the service it came from still exists.
    if (wakeup_ >= 0) {
        loop.Remove(wakeup_);
        wakeup_ = -1;
    }
    service_.reset();
    joined_ = false;
}

void ParlixParticipant::Drain() {
    // One time serves the whole batch, so the handler's work on earlier lines does not delay the
    // time given to later ones.
    const Nanos at = NowNanos();
    // The handler may call Detach, which resets the service, hence the test before each event. The
    // cap gives the thread back to the loop after 512 events even if more wait.
    for (std::size_t taken = 0; taken < kMessagesPerWakeup && service_ != nullptr; ++taken) {
        std::optional<session::Event> event = service_->NextEvent();
        if (!event) {
            return;  // nothing waits any more
        }
        if (const auto* chat = std::get_if<session::event::Chat>(&*event)) {
            if (onLine_) {
                onLine_(chat->text, at);
            }
        } else if (std::holds_alternative<session::event::SessionLost>(*event)) {
            failure_ = name_ + ": the session was lost";
            return;
        }
    }
}

bool ParlixParticipant::Send(std::string_view text) {
    if (!joined_ || !failure_.empty()) {
        return false;
    }
    return static_cast<bool>(service_->Send(player_, rootGroup_, std::string(text)));
}

}  // namespace bench
