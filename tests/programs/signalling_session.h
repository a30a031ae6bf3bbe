// A session object for tests with the real window layer: it forwards every call to another session
// object (a scripted one) and keeps a real wake-up descriptor, an eventfd that is readable exactly
// while the scripted queue holds a message, as the real service's descriptor is. Tests that push
// messages call Sync() afterwards. With trace set, it also reports the name of every call it
// forwards, so a test can see how session calls interleave with window input. Program thread only.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <functional>

#include "core/session_interface.h"
#include "tests/doubles/scripted_session.h"

namespace programs_test {

class SignallingSession final : public IDirectPlay4A {
  public:
    SignallingSession(IDirectPlay4A& inner, doubles::ScriptedSession& script)
        : inner_(inner), script_(script), descriptor_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~SignallingSession() { close(descriptor_); }
    SignallingSession(const SignallingSession&) = delete;
    SignallingSession& operator=(const SignallingSession&) = delete;

    // Makes the descriptor's level follow the scripted queue.
    void Sync() {
        const bool waiting = script_.QueuedMessages() > 0;
        if (waiting && !readable_) {
            const std::uint64_t one = 1;
            readable_ = write(descriptor_, &one, sizeof one) == sizeof one;
        } else if (!waiting && readable_) {
            std::uint64_t value = 0;
            readable_ = read(descriptor_, &value, sizeof value) != sizeof value;
        }
    }
    bool released() const { return released_; }
    std::function<void(const char* operation)> trace;

    HRESULT EnumConnections(const GUID* a, LPDPENUMCONNECTIONSCALLBACK cb, void* c,
                            DWORD f) override {
        return After("EnumConnections", inner_.EnumConnections(a, cb, c, f));
    }
    HRESULT InitializeConnection(void* c, DWORD f) override {
        return After("InitializeConnection", inner_.InitializeConnection(c, f));
    }
    HRESULT EnumSessions(DPSESSIONDESC2* sd, DWORD t, LPDPENUMSESSIONSCALLBACK2 cb, void* c,
                         DWORD f) override {
        return After("EnumSessions", inner_.EnumSessions(sd, t, cb, c, f));
    }
    HRESULT Open(DPSESSIONDESC2* sd, DWORD f) override { return After("Open", inner_.Open(sd, f)); }
    HRESULT CreatePlayer(DPID* id, DPNAME* n, HANDLE e, void* d, DWORD s, DWORD f) override {
        return After("CreatePlayer", inner_.CreatePlayer(id, n, e, d, s, f));
    }
    HRESULT CreateGroup(DPID* id, DPNAME* n, void* d, DWORD s, DWORD f) override {
        return After("CreateGroup", inner_.CreateGroup(id, n, d, s, f));
    }
    HRESULT DestroyGroup(DPID g) override { return After("DestroyGroup", inner_.DestroyGroup(g)); }
    HRESULT AddPlayerToGroup(DPID g, DPID p) override {
        return After("AddPlayerToGroup", inner_.AddPlayerToGroup(g, p));
    }
    HRESULT DeletePlayerFromGroup(DPID g, DPID p) override {
        return After("DeletePlayerFromGroup", inner_.DeletePlayerFromGroup(g, p));
    }
    HRESULT EnumGroups(GUID* i, LPDPENUMPLAYERSCALLBACK2 cb, void* c, DWORD f) override {
        return After("EnumGroups", inner_.EnumGroups(i, cb, c, f));
    }
    HRESULT EnumPlayers(GUID* i, LPDPENUMPLAYERSCALLBACK2 cb, void* c, DWORD f) override {
        return After("EnumPlayers", inner_.EnumPlayers(i, cb, c, f));
    }
    HRESULT EnumGroupPlayers(DPID g, GUID* i, LPDPENUMPLAYERSCALLBACK2 cb, void* c,
                             DWORD f) override {
        return After("EnumGroupPlayers", inner_.EnumGroupPlayers(g, i, cb, c, f));
    }
    HRESULT SetPlayerName(DPID p, DPNAME* n, DWORD f) override {
        return After("SetPlayerName", inner_.SetPlayerName(p, n, f));
    }
    HRESULT SendChatMessage(DPID from, DPID to, DWORD f, DPCHAT* chat) override {
        return After("SendChatMessage", inner_.SendChatMessage(from, to, f, chat));
    }
    HRESULT GetMessageCount(DPID p, DWORD* count) override {
        return After("GetMessageCount", inner_.GetMessageCount(p, count));
    }
    HRESULT Receive(DPID* from, DPID* to, DWORD f, void* data, DWORD* size) override {
        return After("Receive", inner_.Receive(from, to, f, data, size));
    }
    HRESULT GetPlayerName(DPID p, void* data, DWORD* size) override {
        return After("GetPlayerName", inner_.GetPlayerName(p, data, size));
    }
    HRESULT GetPlayerFlags(DPID p, DWORD* flags) override {
        return After("GetPlayerFlags", inner_.GetPlayerFlags(p, flags));
    }
    int GetWakeupDescriptor() override { return descriptor_; }
    ULONG Release() override {
        if (trace) {
            trace("Release");
        }
        released_ = true;
        return inner_.Release();
    }

  private:
    HRESULT After(const char* operation, HRESULT result) {
        if (trace) {
            trace(operation);
        }
        Sync();
        return result;
    }

    IDirectPlay4A& inner_;
    doubles::ScriptedSession& script_;
    int descriptor_;
    bool readable_ = false;
    bool released_ = false;
};

}  // namespace programs_test
