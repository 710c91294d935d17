#pragma once
// Port mappings on the local internet gateway (UPnP IGD, through miniupnpc). One process-wide
// record per mapped port range and role, shared by reference count; each record has a thread
// that maps its ports for UDP and renews them until the last reference goes.
#include <stdint.h>

#include <atomic>

#include "base/queue.h"
#include "base/thread.h"

struct upnp_mapping {
    ZVK_Thread *thread; // runs upnp_thread
    ZVK_Event *event;   // set to cut the thread's wait short when it must stop
    int32_t first_port;
    int32_t count; // 1 for a client port, 4 for a host port range
    int32_t refs;  // changed only under the process-wide lock
    // Set by the releasing instance, read by the thread.
    std::atomic<uint8_t> stop;
};

enum upnp_role : int32_t {
    UPNP_CLIENT = 0, // the client port: one port
    UPNP_HOST = 1,   // the host port range: four consecutive ports
};

enum : int32_t {
    UPNP_CLIENT_PORT_COUNT = 1,
    UPNP_HOST_PORT_COUNT = 4,
    UPNP_DISCOVER_MS = 2000,
    UPNP_RENEW_MS = 300000, // the wait between mapping cycles
};

constexpr const char *UPNP_DESCRIPTION = "Vobrin";
constexpr const char *UPNP_LEASE = "2700"; // seconds

// The mapping loop of one record; returns 0. It stops when the record's stop flag is set (at
// the next check; a discovery or request under way finishes first) or its event is set.
intptr_t upnp_thread(void *record);

// One instance's references, taken and released under the process-wide lock: the client port
// (one port) in the client table and the host port (four ports) in the host table. A port that
// has no record in its table gets a new one with its own thread; the last release of a record
// stops and joins its thread and frees it. The tables exist while any instance holds references.
void upnp_ref_ports(int32_t client_port, int32_t host_port);
void upnp_unref_ports(int32_t client_port, int32_t host_port);

// Internal, for tests: the reference count of a role's record for first_port (0: no record),
// the number of instances holding references, and the wait between cycles (UPNP_RENEW_MS unless
// changed; read at each wait).
int32_t upnp_ref_count(upnp_role role, int32_t first_port);
int32_t upnp_instance_count(void);
void upnp_set_renew_ms(int32_t ms);
