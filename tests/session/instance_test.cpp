// The instance and the library calls, as the application makes them, with the internal record
// and the platform seams in view where the result lies inside.
#include "session/instance.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreGraphics/CGDisplay.h"
#include "VideoToolbox/VTHardware.h"
#include "base/system.h"
#include "base/text.h"
#include "fixtures/netns.h"
#include "fixtures/proc_self.h"
#include "fixtures/xvfb.h"
#include "os/os_version.h"
#include "peer/sdk_log.h"
#include "peer/upnp.h"

namespace {

// The high 16 bits hold 5, the part the version cases below turn on; the low 16 bits may differ,
// since 0x50000 and 0x5FFFF are accepted as well.
constexpr int32_t kVersion = 0x50001;
// Fields are upnp, clientPort and hostPort. With upnp 0 no port mapping starts, which the thread
// counts further down rely on, and a port of 0 asks for the default.
const VobrinConfig kNoUpnp = {0, 0, 0};

// An instance that goes with the scope.
struct Instance {
    // Owned by this object and destroyed once with it. Pass an Instance by reference, since a copy
    // would destroy the same pointer a second time.
    VobrinInstance *in = nullptr;
    // EXPECT is used because GoogleTest's fatal assertions return from the function they stand in
    // and so cannot be used in a constructor. If creation fails, the test is marked failed but
    // goes on.
    explicit Instance(const char *json = nullptr, const VobrinConfig *config = &kNoUpnp) {
        EXPECT_EQ(VobrinInit(kVersion, config, json, &in), VOBRIN_OK);
    }
    ~Instance() { VobrinDestroy(in); }
    VobrinInstance *operator->() const { return in; }
};

// Repeats the expected rule independently of the library: 30000 plus the host name's hash modulo
// 2000, so 30000 to 31999. For a hash of 177670 the remainder is 1670 and the port 31670.
int32_t default_client_port() {
    return 30000 + int32_t(ZVK_DJB2(ZVK_Hostname()) % 2000);
}
// Uses the same remainder on another base, giving 21000 to 22999. The two defaults are thus 9000
// apart on any machine, and the host's four ports cannot reach the client's.
int32_t default_host_port() {
    return 21000 + int32_t(ZVK_DJB2(ZVK_Hostname()) % 2000);
}

// --- VobrinInit ---

TEST(InstanceInit, AcceptsOnlyInterfaceVersion5) {
    // 0x4FFFF and 0x60000 lie directly outside the accepted range and 0x50000 and 0x5FFFF are its
    // ends. The negative rows check that the sign does not slip past the comparison.
    const struct {
        int32_t version;
        int32_t result;
    } cases[] = {
        {0x40000, VOBRIN_ERR_VERSION},
        {0x4FFFF, VOBRIN_ERR_VERSION},
        {0x60000, VOBRIN_ERR_VERSION},
        {-1, VOBRIN_ERR_VERSION},
        {INT32_MIN, VOBRIN_ERR_VERSION},
        {0x50000, VOBRIN_OK},
        {0x5FFFF, VOBRIN_OK},
    };
    // Never dereferenced. A value other than null shows whether a refused call left the output
    // pointer alone, which a null start could not tell from a null written by the call.
    auto *sentinel = reinterpret_cast<VobrinInstance *>(0x5e47);
    for (const auto &c : cases) {
        VobrinInstance *out = sentinel;
        EXPECT_EQ(VobrinInit(c.version, &kNoUpnp, nullptr, &out), c.result)
            << std::hex << c.version;
        if (c.result == VOBRIN_OK) {
            EXPECT_NE(out, sentinel);
            VobrinDestroy(out);
        } else {
            EXPECT_EQ(out, sentinel) << std::hex << c.version;
        }
    }
    // The version is valid here, so the different error code can come only from the missing output
    // pointer.
    EXPECT_EQ(VobrinInit(kVersion, &kNoUpnp, nullptr, nullptr), VOBRIN_ERR_UNSUPPORTED);
    EXPECT_EQ(VobrinVersion(), 0x00050001u);
}

// Looks at the record inside the instance right after creation. Both peer roles have their signal
// and NAT objects already, yet nothing runs and neither client nor host exists.
TEST(InstanceInit, FreshInstanceIsIdleWithStoppedPeers) {
    Instance in;
    EXPECT_EQ(in->client_state, -3);
    EXPECT_EQ(in->client, nullptr);
    EXPECT_EQ(in->host, nullptr);
    EXPECT_EQ(in->upnp, 0);
    ASSERT_NE(in->client_signal, nullptr);
    ASSERT_NE(in->host_signal, nullptr);
    EXPECT_STREQ(in->client_signal->role, "client");
    EXPECT_STREQ(in->host_signal->role, "host");
    EXPECT_EQ(in->client_signal->state, SIGNAL_STATE_STOPPED);
    ASSERT_NE(in->client_nat, nullptr);
    EXPECT_EQ(in->client_nat->role, NAT_ROLE_CLIENT);
    EXPECT_EQ(in->host_nat->role, NAT_ROLE_HOST);
    // Both NAT contexts point at the instance's one dtls object and do not hold copies, so it has
    // to outlive the two of them.
    EXPECT_EQ(in->client_nat->dtls, in->dtls);
    EXPECT_EQ(in->host_nat->dtls, in->dtls);
    EXPECT_EQ(in->client_nat->state.load(), NAT_STATE_STOPPED);
    // The counter holds the last key given out, so the first key taken is 1, as the buffer tests
    // below expect.
    EXPECT_EQ(in->key_counter.load(), 0u);
}

// Each key of the configuration text: its default, an override, the wrong JSON type, a text
// longer than its buffer, a fraction and a number too large; then what the peer objects get.
TEST(InstanceInit, ConfigurationKeys) {
    // Each length exceeds what is expected to remain: 300 characters are cut to 255 for the host
    // and the STUN address, 1100 to 1023 for the proxy.
    std::string long_host(300, 'h'), long_proxy(1100, 'p'), long_stun(300, '1');
    // Ports outside 1 to 65535 fall back to the default and are not clamped: 65536 gives 443 and 0
    // gives 3478, while 65535 and 1 are kept. Fractions are cut off, so 3.9 becomes 3. Values of
    // the wrong type are not converted: the text "3479" leaves 3478 and the number 1 leaves
    // ssInsecure at 0.
    const struct {
        std::string json;
        std::string host, proxy, stun;
        int32_t signal_port;
        uint32_t stun_port;
        // The initializers let rows that leave out the flags expect 0 for all four.
        uint8_t insecure = 0, flip = 0, macos = 0, sw = 0;
    } cases[] = {
        {"", INSTANCE_DEFAULT_SIGNAL_HOST, "", NAT_DEFAULT_STUN_ADDRESS, 443, 3478, 0, 0, 0, 0},
        {"not json", INSTANCE_DEFAULT_SIGNAL_HOST, "", NAT_DEFAULT_STUN_ADDRESS, 443, 3478},
        {"[1]", INSTANCE_DEFAULT_SIGNAL_HOST, "", NAT_DEFAULT_STUN_ADDRESS, 443, 3478},
        {R"({"ssHost":"sig.example","ssPort":8443,"ssInsecure":true,"frameFlip":true,)"
         R"("ssProxyURL":"http://proxy:3128","hostMacOS":true,"stunAddress":"::1",)"
         R"("stunPort":19302,"swEncode":true})",
         "sig.example", "http://proxy:3128", "::1", 8443, 19302, 1, 1, 1, 1},
        {R"({"ssHost":5,"ssPort":"443","ssInsecure":1,"frameFlip":"true","ssProxyURL":[],)"
         R"("hostMacOS":null,"stunAddress":{},"stunPort":"3479","swEncode":0})",
         INSTANCE_DEFAULT_SIGNAL_HOST, "", NAT_DEFAULT_STUN_ADDRESS, 443, 3478},
        {R"({"ssHost":")" + long_host + R"(","ssProxyURL":")" + long_proxy +
             R"(","stunAddress":")" + long_stun + R"("})",
         long_host.substr(0, 255), long_proxy.substr(0, 1023), long_stun.substr(0, 255), 443, 3478},
        {R"({"ssPort":3.9,"stunPort":19302.99})", INSTANCE_DEFAULT_SIGNAL_HOST, "",
         NAT_DEFAULT_STUN_ADDRESS, 3, 19302},
        {R"({"ssPort":1e12,"stunPort":-1e12})", INSTANCE_DEFAULT_SIGNAL_HOST, "",
         NAT_DEFAULT_STUN_ADDRESS, 443, 3478},
        {R"({"ssPort":65536,"stunPort":0})", INSTANCE_DEFAULT_SIGNAL_HOST, "",
         NAT_DEFAULT_STUN_ADDRESS, 443, 3478},
        {R"({"ssPort":-443,"stunPort":70000})", INSTANCE_DEFAULT_SIGNAL_HOST, "",
         NAT_DEFAULT_STUN_ADDRESS, 443, 3478},
        {R"({"ssPort":65535,"stunPort":1})", INSTANCE_DEFAULT_SIGNAL_HOST, "",
         NAT_DEFAULT_STUN_ADDRESS, 65535, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json.substr(0, 120));
        // An empty text stands for no configuration at all and is passed as null; the other rows
        // go in as they are, including those that are not a JSON object.
        Instance in(c.json.empty() ? nullptr : c.json.c_str());
        EXPECT_EQ(in->signal_host, c.host);
        EXPECT_EQ(in->proxy_url, c.proxy);
        EXPECT_EQ(in->stun_address, c.stun);
        EXPECT_EQ(in->signal_port, c.signal_port);
        EXPECT_EQ(in->stun_port, c.stun_port);
        EXPECT_EQ(in->signal_insecure, c.insecure);
        EXPECT_EQ(in->frame_flip, c.flip);
        EXPECT_EQ(in->host_macos, c.macos);
        EXPECT_EQ(in->sw_encode, c.sw);
        // The settings are checked again on the objects made from them, for both roles, so a value
        // parsed correctly but passed to one side only would fail here.
        for (signal_client *s : {in->client_signal, in->host_signal}) {
            EXPECT_EQ(s->host, c.host);
            EXPECT_EQ(s->port, c.signal_port);
            EXPECT_EQ(s->insecure, c.insecure);
            EXPECT_EQ(s->proxy_url, c.proxy);
        }
        for (nat_context *n : {in->client_nat, in->host_nat}) {
            EXPECT_EQ(n->stun_address, c.stun);
            EXPECT_EQ(n->stun_port, c.stun_port);
        }
    }
}

// Ports from VobrinConfig: below 1, or not a port (for the host: any of its four), take the
// default derived from the host name.
TEST(InstanceInit, ConfiguredPorts) {
    // Computed from this machine's host name, so the expected defaults hold wherever the test
    // runs.
    const int32_t dc = default_client_port(), dh = default_host_port();
    // The host's base port needs three more above it. 65532 ends at 65535 and is kept, whereas
    // 65533 would end at 65536 and 65535 at 65538, so both take the default. The client uses one
    // port, so 65535 is still good for it.
    const struct {
        int32_t client, host;
        int32_t want_client, want_host;
    } cases[] = {
        {0, 0, dc, dh},
        {-5, -5, dc, dh},
        {1, 1, 1, 1},
        {65535, 65532, 65535, 65532},
        {65536, 65533, dc, dh},
        {INT32_MAX, INT32_MAX, dc, dh},
        {40000, 50000, 40000, 50000},
        {INT32_MIN, 65535, dc, dh},
    };
    for (const auto &c : cases) {
        VobrinConfig config = {0, c.client, c.host};
        Instance in(nullptr, &config);
        // Starts at -1, which no row expects back, so a field that VobrinGetConfig left unwritten
        // would show.
        VobrinConfig got = {-1, -1, -1};
        VobrinGetConfig(in.in, &got);
        EXPECT_EQ(got.upnp, 0);
        EXPECT_EQ(got.clientPort, c.want_client) << c.client;
        EXPECT_EQ(got.hostPort, c.want_host) << c.host;
    }
}

// With host name "a" (djb2 177670) the defaults are 31670 and 22670: in a child with a UTS
// namespace of its own, so the machine keeps its name.
TEST(InstanceInitDeathTest, DefaultPortsFromTheHostName) {
    // Creating a UTS namespace takes a privilege that an ordinary user lacks on Linux, so the test
    // is skipped rather than failed.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a UTS namespace";
    // In this style the child runs the test binary afresh instead of going on from a bare fork,
    // which matters when the parent may have threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The ports are printed to stderr because a death test matches its pattern against that
    // stream. Exit codes 2 and 3 tell a failed namespace setup from a failed VobrinInit, and both
    // fail the check for code 0.
    EXPECT_EXIT(
        {
            if (unshare(CLONE_NEWUTS) != 0 || sethostname("a", 1) != 0) _exit(2);
            VobrinInstance *in = nullptr;
            if (VobrinInit(kVersion, &kNoUpnp, nullptr, &in) != 0) _exit(3);
            VobrinConfig got{};
            VobrinGetConfig(in, &got);
            fprintf(stderr, "ports %d %d\n", got.clientPort, got.hostPort);
            VobrinDestroy(in);
            _exit(0);
        },
        testing::ExitedWithCode(0), "ports 31670 22670");
}

// Several of these calls have no result to compare; returning without a crash is what is tested.
TEST(InstanceInit, NullInstanceAndOutDoNothing) {
    VobrinDestroy(nullptr);
    VobrinGetConfig(nullptr, nullptr);
    // Filled with distinct values beforehand, so that clientPort still being 8 shows the call
    // wrote nothing without an instance.
    VobrinConfig got = {7, 8, 9};
    VobrinGetConfig(nullptr, &got);
    EXPECT_EQ(got.clientPort, 8);
    Instance in;
    VobrinGetConfig(in.in, nullptr);
    EXPECT_EQ(VobrinGetBuffer(nullptr, 1), nullptr);
    VobrinFree(nullptr);
}

// The 128th live instance finds no two read/write-lock slots: refused, nothing made.
TEST(InstanceInit, At127InstancesTheNextIsRefusedUntilOneGoes) {
    // The count of 127 holds only if no other instance is alive in the process, so a test that
    // leaks one would make this one fail as well.
    std::vector<VobrinInstance *> live;
    for (;;) {
        VobrinInstance *in = nullptr;
        int32_t r = VobrinInit(kVersion, &kNoUpnp, nullptr, &in);
        if (r != VOBRIN_OK) {
            EXPECT_EQ(r, VOBRIN_ERR_BUSY);
            EXPECT_EQ(in, nullptr);
            break;
        }
        live.push_back(in);
        // Ends the loop should the limit ever not be met, well above the expected 127.
        ASSERT_LE(live.size(), 200u);
    }
    EXPECT_EQ(live.size(), 127u);
    // The refusal is repeated with a sentinel because the loop's pointer began as null and could
    // not show whether the refused call had written null.
    auto *sentinel = reinterpret_cast<VobrinInstance *>(0x5e47);
    VobrinInstance *out = sentinel;
    EXPECT_EQ(VobrinInit(kVersion, &kNoUpnp, nullptr, &out), VOBRIN_ERR_BUSY);
    EXPECT_EQ(out, sentinel);
    // Destroying one instance has to give back both of its lock slots, or the next VobrinInit
    // would be refused too.
    VobrinDestroy(live.back());
    live.pop_back();
    VobrinInstance *again = nullptr;
    EXPECT_EQ(VobrinInit(kVersion, &kNoUpnp, nullptr, &again), VOBRIN_OK);
    // Put back in the list so that the loop below destroys it with the others; had the creation
    // failed, destroying null would do nothing.
    live.push_back(again);
    for (VobrinInstance *in : live)
        VobrinDestroy(in);
}

TEST(InstanceDestroy, LeavesNoThreadOrDescriptor) {
    // What the process sets up once: the TLS library's state, a sanitizer's own thread.
    { Instance first; }
    // Makes sure that any helper thread a sanitizer starts along with the first thread is already
    // counted in the baseline taken next.
    std::thread([] {}).join();
    int threads = thread_count(), fds = descriptor_count();
    // Each round keeps two instances alive together, one with a configuration text and one
    // without. Anything left behind per instance would add up to six over the three rounds.
    for (int i = 0; i < 3; i++) {
        Instance a(R"({"ssInsecure":true})"), b;
        VobrinGetConfig(a.in, nullptr);
    }
    EXPECT_TRUE(wait_threads(threads));
    EXPECT_EQ(descriptor_count(), fds);
}

// Port mapping in a network namespace of the test's own (no gateway, nothing leaves it): two
// instances on the same ports share one record per role and its thread.
TEST(InstancePortMapping, InstancesShareRecordsAndTheLastRemovesThem) {
    // The helper returns the reason as text, and an empty text means that namespaces can be used
    // here.
    std::string why = NetnsLab::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    NetnsLab lab;
    std::string error;
    std::string ns = lab.add("upnp", &error);
    ASSERT_FALSE(ns.empty()) << error;
    // Entered before the first VobrinInit, since on Linux a new thread takes over the network
    // namespace of the thread that starts it. The port mapping threads therefore stay inside as
    // well.
    InNetns inside(ns);
    ASSERT_TRUE(inside.ok());

    // Port mapping is on and both ports are given explicitly, so the records can be looked up
    // below by role and port.
    const VobrinConfig upnp = {1, 30123, 21123};
    std::thread([] {}).join(); // a sanitizer's own thread starts with the first one
    int threads = thread_count();
    VobrinInstance *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(VobrinInit(kVersion, &upnp, nullptr, &a), VOBRIN_OK);
    ASSERT_EQ(VobrinInit(kVersion, &upnp, nullptr, &b), VOBRIN_OK);
    VobrinConfig got{};
    VobrinGetConfig(a, &got);
    EXPECT_EQ(got.upnp, 1);
    // Records are found by role and port. The second instance adds a reference to each existing
    // record and makes no record of its own.
    EXPECT_EQ(upnp_ref_count(UPNP_CLIENT, 30123), 2);
    EXPECT_EQ(upnp_ref_count(UPNP_HOST, 21123), 2);
    // Counts instances that use port mapping, not references: two instances hold four references
    // between them.
    EXPECT_EQ(upnp_instance_count(), 2);
    EXPECT_TRUE(wait_threads(threads + 2)); // one per record

    // Without port mapping nothing changes.
    ASSERT_EQ(VobrinInit(kVersion, &kNoUpnp, nullptr, &c), VOBRIN_OK);
    // Neither creating nor destroying c may touch the counts. Were its destruction to release
    // references it never took, the counts checked below would fall from 2 to 1.
    VobrinGetConfig(c, &got);
    EXPECT_EQ(got.upnp, 0);
    VobrinDestroy(c);
    EXPECT_EQ(upnp_instance_count(), 2);
    EXPECT_EQ(upnp_ref_count(UPNP_CLIENT, 30123), 2);

    // The instance that created the records goes first. They and their two threads have to stay
    // for b, so neither may depend on a still being alive.
    VobrinDestroy(a);
    EXPECT_EQ(upnp_ref_count(UPNP_CLIENT, 30123), 1);
    EXPECT_EQ(upnp_ref_count(UPNP_HOST, 21123), 1);
    EXPECT_EQ(upnp_instance_count(), 1);
    EXPECT_TRUE(wait_threads(threads + 2));
    // The last reference ends each record, and its thread with it, which brings the thread count
    // back to the baseline.
    VobrinDestroy(b);
    EXPECT_EQ(upnp_ref_count(UPNP_CLIENT, 30123), 0);
    EXPECT_EQ(upnp_ref_count(UPNP_HOST, 21123), 0);
    EXPECT_EQ(upnp_instance_count(), 0);
    EXPECT_TRUE(wait_threads(threads));
}

// --- Buffers ---

TEST(InstanceBuffers, EachKeyIsTakenOnceAndUntakenOnesGoWithTheInstance) {
    Instance in;
    uint32_t k1 = instance_take_key(in.in), k2 = instance_take_key(in.in);
    uint32_t k3 = instance_take_key(in.in); // taken but never stored, as a cursor without image
    EXPECT_EQ(k1, 1u);
    EXPECT_EQ(k2, 2u);
    EXPECT_EQ(k3, 3u);
    // Storing hands the block to the instance, and VobrinGetBuffer hands it on to the caller, who
    // then has to release it with VobrinFree.
    instance_store_buffer(in.in, k1, strdup("first"));
    instance_store_buffer(in.in, k2, malloc(100000)); // never taken: freed by destroy (LSan)
    void *p = VobrinGetBuffer(in.in, k1);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(static_cast<char *>(p), "first");
    VobrinFree(p);
    // Null is the answer in three cases: the key was already taken out, it was issued but nothing
    // was stored under it, or it was never issued.
    EXPECT_EQ(VobrinGetBuffer(in.in, k1), nullptr);
    EXPECT_EQ(VobrinGetBuffer(in.in, k3), nullptr);
    EXPECT_EQ(VobrinGetBuffer(in.in, 999), nullptr);
}

TEST(InstanceBuffers, KeysFromManyThreadsAreUnique) {
    Instance in;
    // Sized before the threads start. Each thread appends to its own inner vector only, so the
    // results need no lock.
    std::vector<std::vector<uint32_t>> got(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; i++) {
                uint32_t k = instance_take_key(in.in);
                instance_store_buffer(in.in, k, malloc(8));
                got[t].push_back(k);
            }
        });
    for (auto &t : threads)
        t.join();
    // Indexed by key. Eight threads take 1000 keys each, numbered from 1, so 8001 entries are
    // needed and entry 0 stays unused.
    std::vector<bool> seen(8001);
    for (auto &keys : got)
        for (uint32_t k : keys) {
            // Fatal, because the key is used as an index right after. With 8000 distinct keys in
            // the range 1 to 8000, no number can have been skipped either.
            ASSERT_TRUE(k >= 1 && k <= 8000);
            EXPECT_FALSE(seen[k]);
            seen[k] = true;
        }
    // Takes out half of the stored blocks, so destruction meets a store that is partly emptied.
    for (uint32_t k = 1; k <= 4000; k++)
        VobrinFree(VobrinGetBuffer(in.in, k)); // the rest go with the instance
}

// --- Log callback ---

struct Lines {
    // The callback runs on whichever thread logs, so appending to the list needs the lock.
    std::mutex mutex;
    std::vector<std::pair<uint32_t, std::string>> lines;
    // Static, because the library takes a plain function pointer; the object comes back through
    // opaque. The text is copied into a string, so nothing depends on the pointer after the
    // callback returns.
    static void callback(uint32_t level, const char *text, void *opaque) {
        auto *self = static_cast<Lines *>(opaque);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.emplace_back(level, text);
    }
};

// The callback receives numeric levels, 105 for SDK_LOG_ERROR and 100 for SDK_LOG_INFO, and text
// that is already formatted.
TEST(InstanceLog, LinesReachTheCallbackCutTo16383) {
    Lines got;
    VobrinSetLogCallback(Lines::callback, &got);
    std::string big(20000, 'x');
    sdk_log(SDK_LOG_ERROR, "%s", big.c_str());
    sdk_log(SDK_LOG_INFO, "%s = %d", "net", 5);
    // Removed before got goes out of scope, as the library would otherwise keep a pointer to a
    // dead object. The line logged next must then reach nobody, which the count of 2 confirms.
    VobrinSetLogCallback(nullptr, nullptr);
    sdk_log(SDK_LOG_INFO, "%s", "dropped");
    ASSERT_EQ(got.lines.size(), 2u);
    EXPECT_EQ(got.lines[0].first, 105u);
    EXPECT_EQ(got.lines[0].second, std::string(16383, 'x'));
    EXPECT_EQ(got.lines[1].first, 100u);
    EXPECT_EQ(got.lines[1].second, "net = 5");
}

// Callbacks swapped while 8 threads log: every line reaches a callback together with that
// callback's own opaque pointer, never a torn pair.
struct Tagged {
    // Atomic because eight logging threads raise the counters at once while the test reads them.
    std::atomic<int> calls{0};
    std::atomic<int> torn{0};
};
Tagged g_a, g_b;
// Being called with any pointer but its own counts as torn, for instance callback_a installed with
// &g_a but run with &g_b.
void callback_a(uint32_t, const char *, void *opaque) {
    (opaque == &g_a ? g_a.calls : g_a.torn)++;
}
void callback_b(uint32_t, const char *, void *opaque) {
    (opaque == &g_b ? g_b.calls : g_b.torn)++;
}

TEST(InstanceLog, CallbacksSwappedWhileThreadsLog) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 8; t++)
        loggers.emplace_back([&] {
            while (!stop.load())
                sdk_log(SDK_LOG_INFO, "%s = %d", "line", 1);
        });
    for (int i = 0; i < 2000; i++) {
        // The choice repeats every six rounds: b, a, none, a, b, none. It covers changes between
        // the two callbacks as well as to and from no callback.
        if (i % 3 == 2)
            VobrinSetLogCallback(nullptr, nullptr);
        else if (i % 2)
            VobrinSetLogCallback(callback_a, &g_a);
        else
            VobrinSetLogCallback(callback_b, &g_b);
        std::this_thread::yield();
    }
    // A callback has to be installed before the wait below, since with none set the counter would
    // never rise and the loop would not end.
    VobrinSetLogCallback(callback_a, &g_a);
    // The swapping loop may finish before the threads have logged much, so the test waits for 100
    // further calls, counted from here.
    int before = g_a.calls.load();
    while (g_a.calls.load() < before + 100)
        std::this_thread::yield();
    stop = true;
    for (auto &t : loggers)
        t.join();
    VobrinSetLogCallback(nullptr, nullptr);
    EXPECT_EQ(g_a.torn.load(), 0);
    EXPECT_EQ(g_b.torn.load(), 0);
    EXPECT_GT(g_b.calls.load() + g_a.calls.load(), 100);
}

// --- Outputs ---

class InstanceOutputs : public testing::Test {
  protected:
    // Clears the display name set by a test, even after a fatal assertion, so that the next test
    // does not start with it.
    void TearDown() override { vobrin_cg_set_display(nullptr); }
};

TEST_F(InstanceOutputs, MainDisplayOfAnXServer) {
    Xvfb x;
    std::string error;
    // X screens are numbered from 0, so screen 10 is the eleventh and the server has to be started
    // with 11 of them.
    ASSERT_TRUE(x.start(1280, 720, &error, 11)) << error;
    // The id is the screen number plus one, written in hexadecimal: screen 0 gives "1", and screen
    // 10 gives 11, written "B". A small screen number would not tell hexadecimal from decimal.
    const struct {
        std::string display;
        int32_t right, bottom;
        const char *id;
    } cases[] = {
        {x.display(), 1280, 720, "1"},      // screen 0
        {x.display() + ".10", 64, 48, "B"}, // screen 10: id 11
    };
    for (const auto &c : cases) {
        vobrin_cg_set_display(c.display.c_str());
        VobrinOutput out[2];
        // Fills both records with a pattern, so the reserved fields reading 0 must have been
        // cleared by the call, and the second record can be seen to stay untouched.
        memset(out, 0xEE, sizeof out);
        ASSERT_EQ(VobrinGetOutputs(out, 2), 1);
        EXPECT_EQ(out[0].left, 0);
        EXPECT_EQ(out[0].top, 0);
        EXPECT_EQ(out[0].right, c.right);
        EXPECT_EQ(out[0].bottom, c.bottom);
        EXPECT_EQ(out[0].reserved[0], 0u);
        EXPECT_EQ(out[0].reserved[1], 0u);
        EXPECT_STREQ(out[0].name, "Main Display");
        EXPECT_STREQ(out[0].adapterName, "Default");
        EXPECT_STREQ(out[0].id, c.id);
        EXPECT_STREQ(out[0].adapterID, c.id);
        EXPECT_EQ(reinterpret_cast<uint8_t *>(&out[1])[0], 0xEE); // one record only
    }
}

TEST_F(InstanceOutputs, NoDisplayStillReportsOneOutput) {
    vobrin_cg_set_display(":64999"); // no server there
    // Without a server the main display id is 0. The call still reports one output, with an empty
    // rectangle and the id "0", so callers cannot take a count of 1 as proof of a display.
    EXPECT_EQ(CGMainDisplayID(), 0u);
    VobrinOutput out;
    memset(&out, 0xEE, sizeof out);
    ASSERT_EQ(VobrinGetOutputs(&out, 1), 1);
    EXPECT_EQ(out.right, 0);
    EXPECT_EQ(out.bottom, 0);
    EXPECT_STREQ(out.id, "0");
    EXPECT_STREQ(out.adapterID, "0");
    EXPECT_STREQ(out.name, "Main Display");
}

TEST_F(InstanceOutputs, NothingWrittenWithoutRoom) {
    VobrinOutput out;
    memset(&out, 0xEE, sizeof out);
    // The count is signed; INT32_MIN would look like a huge amount of room if it were treated as
    // unsigned.
    for (int32_t count : {0, -1, INT32_MIN}) {
        EXPECT_EQ(VobrinGetOutputs(&out, count), 0);
        EXPECT_EQ(reinterpret_cast<uint8_t *>(&out)[0], 0xEE);
    }
    EXPECT_EQ(VobrinGetOutputs(nullptr, 1), 0);
}

// --- Decoders ---

class InstanceDecoders : public testing::Test {
  protected:
    // Passing -1 removes the overrides. DefaultsListBothKinds depends on this, since it expects
    // the platform's own answers.
    void TearDown() override {
        vobrin_os_set_10_13(-1);
        vobrin_vt_set_hardware_decode(kCMVideoCodecType_H264, -1);
        vobrin_vt_set_hardware_decode(kCMVideoCodecType_HEVC, -1);
    }
};

TEST_F(InstanceDecoders, ListBySystemAndHardware) {
    // On a recent system one hardware codec is enough to list the hardware decoder, and its h265
    // follows HEVC alone; with neither, just the software one remains. An older system lists both
    // without asking and reports no H.265. With room for one record the hardware is not asked
    // about, and a count of 5 still gives 2.
    const struct {
        int recent, avc, hevc;
        int32_t count, result;
        uint8_t soft_h265, hard_h265;
        bool asks_hardware;
    } cases[] = {
        {1, 1, 1, 2, 2, 1, 1, true},  {1, 1, 0, 2, 2, 1, 0, true},   {1, 0, 1, 2, 2, 1, 1, true},
        {1, 0, 0, 2, 1, 1, 0, true},  {0, 1, 1, 2, 2, 0, 0, false},  {0, 0, 0, 2, 2, 0, 0, false},
        {1, 1, 1, 1, 1, 1, 0, false}, {0, 1, 1, 1, 1, 0, 0, false},  {1, 1, 1, 5, 2, 1, 1, true},
        {1, 1, 1, 0, 0, 0, 0, false}, {1, 1, 1, -1, 0, 0, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "recent " << c.recent << " avc " << c.avc << " hevc "
                                        << c.hevc << " count " << c.count);
        vobrin_os_set_10_13(c.recent);
        vobrin_vt_set_hardware_decode(kCMVideoCodecType_H264, c.avc);
        vobrin_vt_set_hardware_decode(kCMVideoCodecType_HEVC, c.hevc);
        VobrinDecoder list[3];
        memset(list, 0xEE, sizeof list);
        // The counter is compared before and after the call, which shows whether the platform was
        // asked at all and not merely what was listed.
        uint64_t asked = vobrin_vt_hardware_queries();
        ASSERT_EQ(VobrinGetDecoders(list, c.count), c.result);
        EXPECT_EQ(vobrin_vt_hardware_queries() != asked, c.asks_hardware);
        if (c.result >= 1) {
            EXPECT_EQ(list[0].index, 0u);
            EXPECT_STREQ(list[0].name, "Software");
            EXPECT_EQ(list[0].h265, c.soft_h265);
            EXPECT_EQ(list[0].reserved[0], 0u);
            EXPECT_EQ(list[0].pad[2], 0);
        } else {
            EXPECT_EQ(reinterpret_cast<uint8_t *>(&list[0])[0], 0xEE);
        }
        if (c.result == 2) {
            EXPECT_EQ(list[1].index, 1u);
            EXPECT_STREQ(list[1].name, "Hardware");
            EXPECT_EQ(list[1].h265, c.hard_h265);
        } else {
            EXPECT_EQ(reinterpret_cast<uint8_t *>(&list[1])[0], 0xEE);
        }
        // No row yields more than two records, so the third keeps its pattern even when the count
        // passed is 5.
        EXPECT_EQ(reinterpret_cast<uint8_t *>(&list[2])[0], 0xEE);
    }
    EXPECT_EQ(VobrinGetDecoders(nullptr, 2), 0);
}

// Without overrides: a recent system whose platform decodes both codecs in hardware.
TEST_F(InstanceDecoders, DefaultsListBothKinds) {
    VobrinDecoder list[2];
    ASSERT_EQ(VobrinGetDecoders(list, 2), 2);
    EXPECT_EQ(list[0].h265, 1);
    EXPECT_EQ(list[1].h265, 1);
}

} // namespace
