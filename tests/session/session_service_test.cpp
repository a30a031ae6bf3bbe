// The session service in one process over loopback: a host and several clients made through
// IDirectPlay4A alone; every operation, every delivery rule, the queue after start-up, the
// buffer rule, the wake-up descriptor, the access rules and the limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "tests/session/session_fixture.h"

namespace parlix::test {
namespace {

using ::testing::ElementsAre;

// A new fixture object is made for each TEST_F, so settings_ gets its port once per test and the
// participants made from copies of it meet on that port. The tests share one path: the host opens
// first, clients join after it, SyncAll and Drain empty the queues where earlier messages would
// disturb the result, then operations run and the queued messages are compared with expected
// lists. Peers are locals, destroyed in reverse order of declaration, so clients leave before the
// host unless a test releases one sooner.
class SessionTest : public ::testing::Test {
  protected:
    session::Settings settings_ = OwnPortSettings();
};

TEST(SessionCreation, OnlyTheSessionClassAndInterfaceMakeAnObject) {
    const GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    struct Case {
        const char* what;
        GUID clsid;
        DWORD context;
        GUID iid;
        bool made;
    } cases[] = {
        {"the programs' call", CLSID_DirectPlay, 7, IID_IDirectPlay4A, true},
        {"in-process only", CLSID_DirectPlay, 1, IID_IDirectPlay4A, true},
        {"another class", other, 7, IID_IDirectPlay4A, false},
        {"another interface", CLSID_DirectPlay, 7, other, false},
        {"no context", CLSID_DirectPlay, 0, IID_IDirectPlay4A, false},
    };
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    for (const auto& c : cases) {
        // The pointer starts out non-null on purpose: a refused call has to clear it, as COM
        // requires, or the null check below fails even though the result code is right.
        void* p = reinterpret_cast<void*>(1);
        HRESULT hr = CoCreateInstance(c.clsid, nullptr, c.context, c.iid, &p);
        EXPECT_EQ(SUCCEEDED(hr), c.made) << c.what;
        EXPECT_EQ(p != nullptr, c.made) << c.what;
        if (p) {
            static_cast<IDirectPlay4A*>(p)->Release();
        }
    }
}

TEST(SessionCreation, ConnectionDataIsOursOrRefused) {
    void* p = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_DirectPlay, nullptr, 7, IID_IDirectPlay4A, &p), S_OK);
    auto* dp = static_cast<IDirectPlay4A*>(p);
    std::vector<std::string> names;
    std::vector<char> data;
    // The callback is passed as a plain function pointer, so the lambda cannot capture anything;
    // both outputs travel through the context pointer instead.
    struct Ctx {
        std::vector<std::string>* names;
        std::vector<char>* data;
    } ctx{&names, &data};
    dp->EnumConnections(
        nullptr,
        [](const GUID*, void* d, DWORD n, const DPNAME* name, DWORD, void* c) -> BOOL {
            auto* x = static_cast<Ctx*>(c);
            x->names->push_back(name->lpszShortNameA);
            x->data->assign(static_cast<char*>(d), static_cast<char*>(d) + n);
            return TRUE;
        },
        &ctx, 0);
    EXPECT_THAT(names, ElementsAre("Internet TCP/IP Connection For DirectPlay"));
    // InitializeConnection gets a pointer and no length, so the garbage is made as long as the
    // genuine data; a reader that expects that many bytes stays inside the vector.
    std::vector<char> garbage(data.size(), 0x5A);
    EXPECT_TRUE(FAILED(dp->InitializeConnection(garbage.data(), 0)));
    std::vector<char> tampered = data;
    // One flipped bit in the last byte leaves the rest of the data genuine, so a check of the
    // leading bytes alone would not be enough to pass this test.
    tampered.back() ^= 1;
    EXPECT_TRUE(FAILED(dp->InitializeConnection(tampered.data(), 0)));
    DPSESSIONDESC2 sd{};
    sd.dwSize = kDpSessionDescSize;
    EXPECT_TRUE(FAILED(dp->Open(&sd, DPOPEN_CREATE))) << "no connection initialised yet";
    EXPECT_EQ(dp->InitializeConnection(data.data(), 0), DP_OK);
    // The connection is chosen but no session is open at this point, and the descriptor is still
    // -1. It becomes usable after Open, as the wake-up test relies on.
    EXPECT_EQ(dp->GetWakeupDescriptor(), -1);
    dp->Release();
}

TEST_F(SessionTest, StartUpQueuesOwnStepsAndNewcomersOnly) {
    Peer host{settings_};
    host.Host();
    // The host's own CreatePlayer leaves no message in its queue, while its CreateGroup and
    // AddPlayerToGroup do. That makes two messages for the three steps that follow Open in
    // Peer::Host.
    EXPECT_THAT(host.Drain(), ElementsAre(Created(DPPLAYERTYPE_GROUP, host.root, "Parlix"),
                                          Added(host.root, host.player)));
    Peer a{settings_};
    a.Join();
    // The root group and the host's player existed before this client, so they reach its tables
    // without being announced; the one message is about its own step into the root.
    EXPECT_THAT(a.Drain(), ElementsAre(Added(a.root, a.player)));
    EXPECT_EQ(a.root, host.root) << "the root channel is the first group enumerated";
    // Take waits for two messages to arrive, where Drain would return just what is queued at this
    // instant.
    EXPECT_THAT(host.Take(2), ElementsAre(Created(DPPLAYERTYPE_PLAYER, a.player, "Newbie"),
                                          Added(host.root, a.player)));
    Peer b{settings_};
    b.Join("Second");
    EXPECT_THAT(b.Drain(), ElementsAre(Added(b.root, b.player)));
    // The second client's join reaches the first one by way of the host, and nothing in b.Join
    // says when. The marker line follows those changes, so the list before it is complete and can
    // be compared exactly.
    EXPECT_THAT(
        SyncAll(host, {&a})[0],
        ElementsAre(Created(DPPLAYERTYPE_PLAYER, b.player, "Second"), Added(host.root, b.player)));
    // Ids: never 0, all distinct; tables in order of creation and of joining.
    EXPECT_NE(host.root, host.player);
    EXPECT_NE(a.player, b.player);
    for (Peer* p : {&host, &a, &b}) {
        EXPECT_THAT(p->GroupEntries(), ElementsAre(Peer::Entry{host.root, "Parlix"}));
        EXPECT_THAT(p->PlayerEntries(),
                    ElementsAre(Peer::Entry{host.player, "Admin"}, Peer::Entry{a.player, "Newbie"},
                                Peer::Entry{b.player, "Second"}));
        EXPECT_THAT(p->Members(host.root), ElementsAre(host.player, a.player, b.player));
        // Id 0 belongs to no group, and enumerating its members calls back for nobody.
        EXPECT_TRUE(p->MemberEntries(0).empty());
    }
}

TEST_F(SessionTest, DiscoveryReportsEachSessionOnceAndTimesOut) {
    Peer host{settings_};
    host.Host();
    IDirectPlay4A* dp = NewObject(settings_);
    DPSESSIONDESC2 sd{};
    sd.dwSize = kDpSessionDescSize;
    sd.guidApplication = kApp;
    struct Ctx {
        int sessions = 0;
        int timeouts = 0;
        std::string name;
        DWORD max = 0, current = 0;
        std::chrono::steady_clock::time_point first;
    } ctx;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dp->EnumSessions(
                  &sd, 1200,
                  [](const DPSESSIONDESC2* d, DWORD*, DWORD flags, void* c) -> BOOL {
                      auto* x = static_cast<Ctx*>(c);
                      if (!d) {
                          EXPECT_EQ(flags, DPESC_TIMEDOUT);
                          ++x->timeouts;
                          // A null description is the timeout report, and returning FALSE there
                          // ends the search. The session branch returns TRUE instead, to keep
                          // searching for the full 1200 ms, during which a duplicate report would
                          // raise the count to 2.
                          return FALSE;
                      }
                      if (x->sessions++ == 0) {
                          x->first = std::chrono::steady_clock::now();
                      }
                      x->name = d->lpszSessionNameA;
                      x->max = d->dwMaxPlayers;
                      x->current = d->dwCurrentPlayers;
                      return TRUE;
                  },
                  &ctx, DPENUMSESSIONS_AVAILABLE),
              DP_OK);
    EXPECT_EQ(ctx.sessions, 1) << "repeated searches report the session once";
    EXPECT_EQ(ctx.timeouts, 1);
    EXPECT_EQ(ctx.name, "Parlix!");
    EXPECT_EQ(ctx.max, 200u);
    EXPECT_EQ(ctx.current, 1u);
    std::printf("discovery on loopback: %.1f ms\n",
                std::chrono::duration<double, std::milli>(ctx.first - start).count());

    // A session of another application is never reported.
    sd.guidApplication.Data1 ^= 1;
    int seen = 0;
    dp->EnumSessions(
        &sd, 600,
        [](const DPSESSIONDESC2* d, DWORD*, DWORD, void* c) -> BOOL {
            // The timeout also calls back, with a null description, and must not be counted as a
            // session.
            if (d) {
                ++*static_cast<int*>(c);
            }
            return FALSE;
        },
        &seen, 0);
    EXPECT_EQ(seen, 0);
    dp->Release();
}

TEST_F(SessionTest, JoiningFailsWhenFullGoneOrNeverFound) {
    Peer host{settings_};
    host.Host("Admin", 2);  // the host's player and one other
    Peer a{settings_};
    a.Join();
    Peer full{settings_};
    // TryJoin does not stop when its search finds nothing: it goes on to Open with the instance
    // still zeroed, and that is the call whose failure is seen here.
    EXPECT_TRUE(FAILED(full.TryJoin())) << "a full session is not reported with AVAILABLE";
    // A joiner that found the session before it filled is still refused by the host.
    Peer late{settings_};
    late.dp = NewObject(settings_);
    DPSESSIONDESC2 sd{};
    sd.dwSize = kDpSessionDescSize;
    sd.guidApplication = kApp;
    GUID instance{};
    // The flags are 0 and not DPENUMSESSIONS_AVAILABLE, so the full session is still reported and
    // its instance obtained. The Open below then puts the host's own refusal to the test, not the
    // filter of the search.
    late.dp->EnumSessions(
        &sd, 2000,
        [](const DPSESSIONDESC2* d, DWORD*, DWORD, void* c) -> BOOL {
            if (d) {
                *static_cast<GUID*>(c) = d->guidInstance;
            }
            return FALSE;
        },
        &instance, 0);
    sd.guidInstance = instance;
    EXPECT_TRUE(FAILED(late.dp->Open(&sd, DPOPEN_JOIN)));
    // A session that is gone cannot be joined, nor one never found.
    host.Release();
    // The same description and instance are used again, so what has changed since the previous
    // attempt is that the host has gone.
    EXPECT_TRUE(FAILED(late.dp->Open(&sd, DPOPEN_JOIN)));
    Peer none{settings_};
    EXPECT_TRUE(FAILED(none.TryJoin()));
}

TEST_F(SessionTest, EveryChangeReachesWhoTheRulesSay) {
    Peer host{settings_};
    host.Host();
    Peer a{settings_};
    a.Join("A");
    Peer b{settings_};
    b.Join("B");
    SyncAll(host, {&a, &b});
    // SyncAll reads the clients' queues only, and the host does not receive its own marker line.
    // Its queue still holds the joins and has to be emptied separately.
    host.Drain();
    a.Drain();
    b.Drain();

    // Group creation: everyone, the creator included.
    DPID lounge = host.NewGroup("Lounge");
    EXPECT_THAT(host.Drain(), ElementsAre(Created(DPPLAYERTYPE_GROUP, lounge, "Lounge")));
    // Moving between channels and renaming: everyone, the actor included, already in its queue
    // when the call returns.
    ASSERT_EQ(a.dp->DeletePlayerFromGroup(a.root, a.player), DP_OK);
    // The order matters: a player may be in one channel at a time, so adding it to the lounge
    // while it is still in the root would be refused.
    ASSERT_EQ(a.dp->AddPlayerToGroup(lounge, a.player), DP_OK);
    ASSERT_EQ(a.Rename(a.player, "Alice"), DP_OK);
    std::vector<Msg> moves = {Removed(a.root, a.player), Added(lounge, a.player),
                              Renamed(a.player, "Alice")};
    // The three calls have returned, so their messages are already queued and no wait is needed.
    // The lounge's creation was sent by the host earlier and therefore stands first; it is split
    // off before the rest is compared with the moves.
    std::vector<Msg> aGot = a.Drain();
    EXPECT_EQ(aGot.front(), Created(DPPLAYERTYPE_GROUP, lounge, "Lounge"));
    EXPECT_EQ(std::vector<Msg>(aGot.begin() + 1, aGot.end()), moves);
    EXPECT_THAT(a.Members(lounge), ElementsAre(a.player));

    // Chat: to a group reaches its members but the sender; to a player (from the host alone)
    // only that player; to every player everyone but the sender.
    ASSERT_EQ(b.Say(host.root, "to root"), DP_OK);
    ASSERT_EQ(host.Say(a.player, "to alice"), DP_OK);
    ASSERT_EQ(host.Say(lounge, "to lounge"), DP_OK);
    // The line sent to the root is missing here because this client has moved to the lounge. The
    // root's members are then the host and the sender, so the host alone receives it.
    EXPECT_THAT(a.Take(2), ElementsAre(ChatMsg(host.player, 0, a.player, "to alice"),
                                       ChatMsg(host.player, lounge, 0, "to lounge")));
    auto got = SyncAll(host, {&a, &b});
    std::vector<Msg> expectB = {Created(DPPLAYERTYPE_GROUP, lounge, "Lounge")};
    expectB.insert(expectB.end(), moves.begin(), moves.end());
    // Take has already removed both chat lines meant for this client, so anything found before the
    // marker would be a delivery too many.
    EXPECT_TRUE(got[0].empty());
    EXPECT_EQ(got[1], expectB);
    // Three moves and one chat line make the four messages taken below. The host's own lines to
    // the client and to the lounge are not among them, since a sender gets no copy.
    std::vector<Msg> expectHost = moves;
    expectHost.push_back(ChatMsg(b.player, host.root, 0, "to root"));
    EXPECT_EQ(host.Take(4), expectHost);

    // Destroying a group with members: one removal per member, then the destruction.
    ASSERT_EQ(b.dp->DeletePlayerFromGroup(host.root, b.player), DP_OK);
    ASSERT_EQ(b.dp->AddPlayerToGroup(lounge, b.player), DP_OK);
    ASSERT_EQ(host.dp->DestroyGroup(lounge), DP_OK);
    // The second client's move gives the first two entries. The lounge then has two members,
    // removed in the order in which they joined, and the group itself goes last: five messages in
    // total.
    std::vector<Msg> destroy = {Removed(host.root, b.player), Added(lounge, b.player),
                                Removed(lounge, a.player), Removed(lounge, b.player),
                                Destroyed(DPPLAYERTYPE_GROUP, lounge)};
    EXPECT_EQ(host.Drain(), std::vector<Msg>(destroy));
    got = SyncAll(host, {&a, &b});
    EXPECT_EQ(got[0], destroy);
    EXPECT_EQ(got[1], destroy);
    for (Peer* p : {&host, &a, &b}) {
        EXPECT_THAT(p->Groups(), ElementsAre(host.root));
    }

    // A participant that leaves: per player one removal from each group, then its destruction.
    ASSERT_EQ(b.dp->AddPlayerToGroup(host.NewGroup("Other"), b.player), DP_OK);
    // The id returned by NewGroup was used up inside the call above. Groups are listed in order of
    // creation, so the newest one is at the back.
    DPID other = host.Groups().back();
    SyncAll(host, {&a, &b});
    host.Drain();
    DPID bPlayer = b.player;
    b.Release();
    // The lounge is gone and the player left the root before that, so Other is its one remaining
    // group: one removal, then the destruction.
    std::vector<Msg> leave = {Removed(other, bPlayer), Destroyed(DPPLAYERTYPE_PLAYER, bPlayer)};
    // Waiting for the host first is what makes the next sync valid. If the marker were sent before
    // the host noticed the departure, these two messages would come after it and be missed.
    EXPECT_EQ(host.Take(2), leave);
    EXPECT_EQ(SyncAll(host, {&a})[0], leave);
    EXPECT_THAT(a.PlayerEntries(),
                ElementsAre(Peer::Entry{host.player, "Admin"}, Peer::Entry{a.player, "Alice"}));

    // The host leaves: the session is lost, once, and requests fail from then on.
    host.Release();
    EXPECT_THAT(a.Take(1), ElementsAre(Lost()));
    EXPECT_TRUE(FAILED(a.Say(a.root, "anyone?")));
    EXPECT_TRUE(FAILED(a.Rename(a.player, "x")));
    // With the host gone no marker can be sent, so a pause stands in for it and gives a second
    // loss message time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(a.Drain().empty());
}

TEST_F(SessionTest, AccessRulesRefuseAndNobodySeesAnything) {
    Peer host{settings_};
    host.Host();
    Peer a{settings_};
    a.Join("A");
    Peer b{settings_};
    b.Join("B");
    DPID side = host.NewGroup("Side");
    SyncAll(host, {&a, &b});
    host.Drain();
    a.Drain();
    b.Drain();
    char n[] = "Intruder";
    DPNAME name{kDpNameSize, 0, n, n};
    DPID id = 0;
    struct Case {
        const char* what;
        // The entries of a braced list are evaluated in order, so the requests are made one after
        // another by the same client while the array is built, before the first result is checked.
        // Among them, 260 bytes is one over the name limit, and "admin" against the host's "Admin"
        // shows that a difference in case does not make a name free.
        HRESULT hr;
    } cases[] = {
        {"create a group", a.dp->CreateGroup(&id, &name, nullptr, 0, 0)},
        {"destroy a group", a.dp->DestroyGroup(side)},
        {"destroy the root", a.dp->DestroyGroup(a.root)},
        {"move another's player in", a.dp->AddPlayerToGroup(side, b.player)},
        {"move another's player out", a.dp->DeletePlayerFromGroup(a.root, b.player)},
        {"rename another's player", a.Rename(b.player, "pwned")},
        {"rename the host's player", a.Rename(host.player, "pwned")},
        {"send as another's player",
         [&] {
             // Say puts the peer's own player in as the sender, so a different sender needs the
             // direct call. The text is a local array because DPCHAT takes a writable pointer,
             // which must stay valid during the call.
             char t[] = "forged";
             DPCHAT c{kDpChatSize, 0, t};
             return a.dp->SendChatMessage(b.player, a.root, 0, &c);
         }()},
        {"send to every player", a.Say(DPID_ALLPLAYERS, "to all")},
        {"send to nobody known", a.Say(424242, "void")},
        {"an unknown group", a.dp->AddPlayerToGroup(424242, a.player)},
        {"an unknown player", a.dp->DeletePlayerFromGroup(a.root, 424242)},
        {"a name that is not UTF-8", a.Rename(a.player, "bad\xff")},
        {"a name over 259 bytes", a.Rename(a.player, std::string(260, 'x'))},
        {"joining a group twice", a.dp->AddPlayerToGroup(a.root, a.player)},
        {"joining a second channel", a.dp->AddPlayerToGroup(side, a.player)},
        {"send to one player", a.Say(b.player, "psst")},
        {"send to a channel it is not in", a.Say(side, "hello side")},
        {"take the host's name", a.Rename(a.player, "admin")},
        {"a name that imitates a notice", a.Rename(a.player, "-----B has left Parlix-----")},
        {"a second player on one connection",
         [&] {
             // MakePlayer is no use here: it asserts success and writes to the peer's player
             // field, which the checks below still need.
             DPID second = 0;
             return a.dp->CreatePlayer(&second, &name, nullptr, nullptr, 0, 0);
         }()},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(FAILED(c.hr)) << c.what;
    }
    // A failure code alone does not show that nothing was announced. Had a refused request changed
    // anything, its message would stand before the marker in one of these lists.
    auto got = SyncAll(host, {&a, &b});
    EXPECT_TRUE(got[0].empty());
    EXPECT_TRUE(got[1].empty());
    EXPECT_TRUE(host.Drain().empty());
    for (Peer* p : {&host, &a, &b}) {
        EXPECT_THAT(p->Members(side), ElementsAre());
        EXPECT_THAT(p->PlayerEntries(),
                    ElementsAre(Peer::Entry{host.player, "Admin"}, Peer::Entry{a.player, "A"},
                                Peer::Entry{b.player, "B"}));
    }
}

// Which players are the host's is the host's to say: its own players carry DPPLAYER_SERVERPLAYER on
// every participant, whether they came in the snapshot or were created later, and no joiner's
// player does, whatever its name.
TEST_F(SessionTest, EveryParticipantSeesTheHostsPlayersFlaggedAndNoOneElses) {
    Peer host{settings_};
    host.Host();
    Peer a{settings_};
    a.Join("A");
    // This player is created between the two joins, so the first client learns of it from a
    // message and the second finds it in the snapshot. The loop below expects the same flag either
    // way.
    DPID second = 0;
    {
        std::string n = "Moderator";
        DPNAME dn{kDpNameSize, 0, n.data(), n.data()};
        ASSERT_EQ(host.dp->CreatePlayer(&second, &dn, nullptr, nullptr, 0, 0), DP_OK);
    }
    Peer b{settings_};
    b.Join("B");
    SyncAll(host, {&a, &b});
    auto flags = [](Peer& p, DPID id) {
        // With the bits set beforehand, a call that returns DP_OK without writing the flags cannot
        // pass for either expected value.
        DWORD f = 0xFFFFFFFF;
        EXPECT_EQ(p.dp->GetPlayerFlags(id, &f), DP_OK) << "player " << id;
        return f;
    };
    for (Peer* p : {&host, &a, &b}) {
        EXPECT_EQ(flags(*p, host.player), DPPLAYER_SERVERPLAYER);
        EXPECT_EQ(flags(*p, second), DPPLAYER_SERVERPLAYER);
        EXPECT_EQ(flags(*p, a.player), 0u);
        EXPECT_EQ(flags(*p, b.player), 0u);
        DWORD f = 0;
        EXPECT_EQ(p->dp->GetPlayerFlags(424242, &f), DPERR_INVALIDPLAYER);
        EXPECT_EQ(p->dp->GetPlayerFlags(host.player, nullptr), DPERR_INVALIDPARAMS);
    }
}

TEST_F(SessionTest, ReceiveAndGetPlayerNameKeepTheMessageWhenTheBufferIsSmall) {
    Peer host{settings_};
    host.Host();
    DWORD count = 0;
    ASSERT_EQ(host.dp->GetMessageCount(host.player, &count), DP_OK);
    ASSERT_EQ(count, 2u);
    DPID from = 0, to = 0;
    // The size claims plenty of room, but without a buffer the call must still report the needed
    // size and keep the message.
    DWORD size = 4096;  // stale size with no buffer
    EXPECT_EQ(host.dp->Receive(&from, &to, DPRECEIVE_ALL, nullptr, &size), DPERR_BUFFERTOOSMALL);
    DWORD needed = size;
    // The name is stored behind the fixed record in the same buffer, so the whole message is
    // larger than the structure.
    EXPECT_GT(needed, sizeof(DPMSG_CREATEPLAYERORGROUP));
    std::vector<char> buf(needed - 1);
    // One byte short is the boundary: the call must fail, write the full size back and leave both
    // messages queued.
    size = needed - 1;
    EXPECT_EQ(host.dp->Receive(&from, &to, DPRECEIVE_ALL, buf.data(), &size), DPERR_BUFFERTOOSMALL);
    EXPECT_EQ(size, needed);
    host.dp->GetMessageCount(host.player, &count);
    EXPECT_EQ(count, 2u) << "the message is kept";
    buf.resize(needed);
    // The failed call above left the needed size in the variable, which now matches the resized
    // buffer.
    ASSERT_EQ(host.dp->Receive(&from, &to, DPRECEIVE_ALL, buf.data(), &size), DP_OK);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(from, DPID_SYSMSG);
    EXPECT_EQ(Decode(buf, size), Created(DPPLAYERTYPE_GROUP, host.root, "Parlix"));
    // The next, shorter message fits the size last reported.
    ASSERT_EQ(host.dp->Receive(&from, &to, DPRECEIVE_ALL, buf.data(), &size), DP_OK);
    EXPECT_EQ(size, sizeof(DPMSG_ADDPLAYERTOGROUP));
    // The size is now that of the shorter record, yet an empty queue is reported as such and not
    // as a buffer that is too small.
    EXPECT_EQ(host.dp->Receive(&from, &to, DPRECEIVE_ALL, buf.data(), &size), DPERR_NOMESSAGES);

    size = 0;
    EXPECT_EQ(host.dp->GetPlayerName(host.player, nullptr, &size), DPERR_BUFFERTOOSMALL);
    std::vector<char> nameBuf(size);
    ASSERT_EQ(host.dp->GetPlayerName(host.player, nameBuf.data(), &size), DP_OK);
    auto* dn = reinterpret_cast<DPNAME*>(nameBuf.data());
    EXPECT_STREQ(dn->lpszShortNameA, "Admin");
    // The pointer must lead into the caller's buffer, from its start up to but not including its
    // end, so that the name stays valid for as long as the buffer does.
    EXPECT_GE(dn->lpszShortNameA, nameBuf.data());
    EXPECT_LT(dn->lpszShortNameA, nameBuf.data() + size);
    EXPECT_TRUE(FAILED(host.dp->GetPlayerName(424242, nameBuf.data(), &size)));
}

TEST_F(SessionTest, WakeupDescriptorIsReadableExactlyWhileAMessageWaits) {
    Peer host{settings_};
    host.Host();
    int fd = host.dp->GetWakeupDescriptor();
    ASSERT_GE(fd, 0);
    auto readable = [fd] {
        // A timeout of 0 reads the present state without waiting. Start-up left two messages, so
        // the descriptor must stay readable after the first is taken and go quiet after the
        // second.
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    };
    EXPECT_TRUE(readable());
    Msg m;
    ASSERT_TRUE(host.TakeOne(m));
    EXPECT_TRUE(readable()) << "one message still waits";
    ASSERT_TRUE(host.TakeOne(m));
    EXPECT_FALSE(readable());
    Peer a{settings_};
    a.Join();
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 5000), 1) << "a join wakes the host";
    // A join brings two messages, the player's creation and its entry into the root; both must be
    // taken before the descriptor goes quiet.
    host.Take(2);
    EXPECT_FALSE(readable());
}

TEST_F(SessionTest, GroupsBeyondTheChannelLimitAreRefused) {
    Peer host{settings_};
    host.Host();
    // Counting starts at 1 because the root already takes one place: 199 new groups and the root
    // make the 200 that are allowed.
    for (int i = 1; i < 200; ++i) {
        host.NewGroup("g" + std::to_string(i));
    }
    char n[] = "one too many";
    DPNAME name{kDpNameSize, 0, n, n};
    DPID id = 0;
    EXPECT_TRUE(FAILED(host.dp->CreateGroup(&id, &name, nullptr, 0, 0)));
    EXPECT_EQ(host.Groups().size(), 200u);
    ASSERT_EQ(host.dp->DestroyGroup(host.Groups().back()), DP_OK);
    EXPECT_EQ(host.dp->CreateGroup(&id, &name, nullptr, 0, 0), DP_OK) << "room again";
    // The replacement goes to the end of the table and does not fill a gap elsewhere.
    EXPECT_EQ(host.Groups().back(), id);
}

TEST_F(SessionTest, NameTablesAgreeAfterConcurrentBursts) {
    Peer host{settings_};
    host.Host();
    std::vector<DPID> groups = {host.root};
    for (int i = 0; i < 4; ++i) {
        groups.push_back(host.NewGroup("room" + std::to_string(i)));
    }
    constexpr int kClients = 5;
    std::vector<std::unique_ptr<Peer>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Peer>(settings_));
        clients.back()->Join(("c" + std::to_string(i)).c_str());
    }
    std::vector<Peer*> all;
    for (auto& c : clients) {
        all.push_back(c.get());
    }
    SyncAll(host, all);
    for (auto* c : all) {
        c->Drain();
    }
    host.Drain();

    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            // Each thread works on its own peer and only reads the list of groups, so the threads
            // share no test data that changes.
            Peer& c = *clients[static_cast<std::size_t>(i)];
            // Seeding with the client's number repeats the same choice of rooms in each run; what
            // varies is how the threads interleave.
            std::mt19937 rng(static_cast<unsigned>(i));
            DPID current = c.root;
            for (int step = 0; step < 15; ++step) {
                DPID next = groups[rng() % groups.size()];
                // When the draw gives the room the player is already in, there is nothing to move
                // and the step makes a rename only. The variable has to follow the real
                // membership, because the next removal names that room.
                if (next != current) {
                    EXPECT_EQ(c.dp->DeletePlayerFromGroup(current, c.player), DP_OK);
                    EXPECT_EQ(c.dp->AddPlayerToGroup(next, c.player), DP_OK);
                    current = next;
                }
                EXPECT_EQ(c.Rename(c.player, "c" + std::to_string(i) + "." + std::to_string(step)),
                          DP_OK);
            }
        });
    }
    // The threads must be finished before the sync. A change made after the marker would be
    // missing from the clients' lists but present in the host's tables.
    for (auto& t : threads) {
        t.join();
    }
    auto streams = SyncAll(host, all);
    auto hostStream = host.Drain();
    for (std::size_t i = 0; i < all.size(); ++i) {
        // The host's queue never holds the marker and SyncAll leaves it out of the clients' lists,
        // so the streams can be compared whole, order included.
        EXPECT_EQ(streams[i], hostStream)
            << "client " << i << " saw the changes in the host's order";
        EXPECT_EQ(all[i]->PlayerEntries(), host.PlayerEntries());
        EXPECT_EQ(all[i]->GroupEntries(), host.GroupEntries());
        for (DPID g : groups) {
            EXPECT_EQ(all[i]->Members(g), host.Members(g));
        }
    }
    // Five clients rename themselves 15 times each, so at least 75 messages are expected here. The
    // check keeps the comparisons above from passing on empty lists.
    EXPECT_FALSE(hostStream.empty());
}

TEST_F(SessionTest, FullQueueDropsChatAndAClientLeavesConsistently) {
    Peer host{settings_};
    host.Host();
    session::Settings smallQueue = settings_;
    // The small limit applies to the client alone; the host keeps the ordinary settings, so what
    // is dropped below is dropped on the client's side.
    smallQueue.queueLimit = 8192;
    Peer a{smallQueue};
    a.Join();
    a.Drain();
    // The client does not read: chat lines beyond its limit are dropped, the session goes on.
    std::string line(200, 'x');
    // These lines carry 100 times 200, or 20,000, characters against a limit of 8192. The host
    // still gets DP_OK for them, since the sender is not told what a receiver drops.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(host.Say(a.player, line), DP_OK);
    }
    // Changes beyond the limit make the client leave, with its table as its messages describe.
    std::vector<DPID> made;
    for (int i = 0; i < 40; ++i) {
        made.push_back(host.NewGroup("g" + std::to_string(i)));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The client leaves on its own and the host learns of it later, so the host's table is polled
    // until its own player is the only one left.
    while (host.PlayerEntries().size() > 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(host.PlayerEntries().size(), 1u) << "the host saw the client leave";
    // The object stays readable after it has left the session: its queue and, further down, its
    // group table can still be inspected.
    std::vector<Msg> got = a.Drain();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), Lost());
    std::size_t chats = 0;
    std::vector<DPID> announced;
    for (auto& m : got) {
        if (m.type == DPSYS_CHAT) {
            ++chats;
        }
        // No player joins after the first drain, so creation messages in this queue are about
        // groups and their ids can be compared with the group table.
        if (m.type == DPSYS_CREATEPLAYERORGROUP) {
            announced.push_back(m.id);
        }
    }
    EXPECT_GT(chats, 0u);
    EXPECT_LT(chats, 100u);
    std::vector<DPID> table = a.Groups();
    table.erase(table.begin());  // the root, from the snapshot
    EXPECT_EQ(table, announced) << "the table holds exactly the groups announced";
    // The client left before it had taken in the 40 groups, so some of them were never announced
    // to it.
    EXPECT_LT(announced.size(), made.size());
}

TEST_F(SessionTest, HostWhoseQueueIsFullRefusesOthersChanges) {
    session::Settings smallQueue = settings_;
    smallQueue.queueLimit = 8192;
    // The renames below come in a tight loop. With the request rate at 0 the refusal is expected
    // from the host's full queue and not from the pace of requests.
    smallQueue.requestRate = 0;
    Peer host{smallQueue};
    host.Host();
    Peer a{settings_};
    a.Join();
    HRESULT hr = DP_OK;
    int accepted = 0;
    // The loop ends at the first refusal, so the accepted count is the number of renames before
    // it. If 200 renames all succeed, the limit never took effect and the check below fails.
    for (int i = 0; i < 200 && SUCCEEDED(hr); ++i) {
        hr = a.Rename(a.player, "n" + std::to_string(i));
        if (SUCCEEDED(hr)) {
            ++accepted;
        }
    }
    EXPECT_TRUE(FAILED(hr)) << "refused once the host's own queue is over its limit";
    auto got = host.Drain();
    std::size_t renames = 0;
    for (auto& m : got) {
        // The host's queue also holds its start-up steps and the client's join, so renames are
        // counted by type; the comparison adds 1 or 0.
        renames += m.type == DPSYS_SETPLAYERORGROUPNAME;
    }
    EXPECT_EQ(renames, static_cast<std::size_t>(accepted)) << "every accepted change announced";
    EXPECT_EQ(a.Rename(a.player, "again"), DP_OK) << "accepted again once the host has read";
    EXPECT_EQ(host.PlayerEntries().back(), (Peer::Entry{a.player, "again"}));
}

TEST_F(SessionTest, ChatThatCannotGoOutIsRefusedInsteadOfReportedAsSent) {
    // A small cap and the host's usual pacing, so that a sender in a tight loop outruns the host.
    settings_.backlogLimit = 65536;
    settings_.chatRate = 50;
    Peer host{settings_};
    host.Host();
    Peer a{settings_};
    a.Join();

    EXPECT_TRUE(FAILED(a.Say(a.root, "caf\xC3")))  // a cut-off character
        << "a line the host would refuse must not be reported as sent";

    // Keep sending past the first refusals, so that whatever the network thread takes on is
    // also pushed at the connection's cap.
    const std::string line(250, 'x');
    int refused = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    // The loop is bounded by time as well as by count, so a fast machine cannot make it run much
    // beyond 1.5 seconds. A refusal does not end it.
    for (int i = 0; i < 2'000'000 && std::chrono::steady_clock::now() < until; ++i) {
        if (FAILED(a.Say(a.root, line))) {
            ++refused;
        }
    }
    EXPECT_GT(refused, 0) << "a full outgoing queue refuses the line";
    // The sender keeps its session: nothing closes its connection at the cap, so the host's line
    // to everyone still reaches it, and no loss before it.
    const std::vector<Msg> beforeTheLine = SyncAll(host, {&a})[0];
    for (const Msg& m : beforeTheLine) {
        EXPECT_NE(m.type, DPSYS_SESSIONLOST);
    }
}

TEST_F(SessionTest, CreatingASessionWritesItsInstanceBack) {
    // Peer::Host keeps its description in a local variable, so the object is opened by hand here
    // to look at what Open wrote into it.
    IDirectPlay4A* dp = NewObject(settings_);
    DPSESSIONDESC2 sd{};
    sd.dwSize = kDpSessionDescSize;
    sd.guidApplication = kApp;
    sd.dwMaxPlayers = 200;
    char name[] = "Parlix!";
    sd.lpszSessionNameA = name;
    ASSERT_EQ(dp->Open(&sd, DPOPEN_CREATE), DP_OK);
    // The description was zeroed at the start and no instance was put in, so a non-zero value can
    // only have come from Open.
    EXPECT_NE(sd.guidInstance, GUID{});
    Peer joiner{settings_};
    // TryJoin is used because Join also needs a group to enter, and this host has created neither
    // a group nor a player.
    ASSERT_EQ(joiner.TryJoin(), DP_OK);
    dp->Release();
}

// An enumeration's callback runs with nothing of the service locked: it may ask for names,
// enumerate again and make a request whose change the network thread applies to the table
// before the answer comes. The enumeration goes on with what it copied when it was called.
TEST_F(SessionTest, AnEnumerationCallbackMayCallBackIntoTheService) {
    Peer host{settings_};
    host.Host();
    Peer a{settings_};
    a.Join("A");
    struct Seen {
        explicit Seen(Peer& peer) : a(peer) {}
        Peer& a;
        std::vector<Peer::Entry> reported;
        std::vector<std::string> named;
        std::vector<std::size_t> members;
        // It starts as an error, so the check after the enumeration fails if the callback is never
        // called.
        HRESULT renamed = DPERR_GENERIC;
    } seen(a);
    auto callback = [](DPID id, DWORD, const DPNAME* n, DWORD, void* context) -> BOOL {
        auto* s = static_cast<Seen*>(context);
        s->reported.emplace_back(id, n->lpszShortNameA);
        // The rename is made during the first call, which reports the host's player, so this
        // client's own entry is still to come when its name changes.
        if (s->reported.size() == 1) {
            s->renamed = s->a.Rename(s->a.player, "A2");
        }
        // The bytes are read back as a DPNAME, so the array has to be aligned for one.
        alignas(DPNAME) char buffer[256];
        DWORD size = sizeof buffer;
        EXPECT_EQ(s->a.dp->GetPlayerName(id, buffer, &size), DP_OK);
        s->named.emplace_back(reinterpret_cast<const DPNAME*>(buffer)->lpszShortNameA);
        s->members.push_back(s->a.Members(s->a.root).size());
        return TRUE;
    };
    ASSERT_EQ(a.dp->EnumPlayers(nullptr, callback, &seen, 0), DP_OK);
    EXPECT_EQ(seen.renamed, DP_OK) << "the network thread was held up by the enumeration";
    // The two lists differ on purpose. The enumeration reports the second player as "A", from the
    // copy taken when it was called, while GetPlayerName, asked in that same callback, already
    // answers "A2".
    EXPECT_THAT(seen.reported,
                ElementsAre(Peer::Entry{host.player, "Admin"}, Peer::Entry{a.player, "A"}));
    EXPECT_THAT(seen.named, ElementsAre("Admin", "A2"));
    EXPECT_THAT(seen.members, ElementsAre(2u, 2u));
}

}  // namespace
}  // namespace parlix::test
