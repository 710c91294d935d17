/*
 * Keeps ports mapped on the local gateway for as long as some instance holds them. Taking a port
 * that has no record creates one with its own thread, which discovers the gateway, maps the ports
 * and waits for the next cycle; later holders only add a reference. Releasing the last reference
 * stops and joins that thread before the record is freed. The global lock guards the tables and
 * the counts, while a thread works on its own record and learns of its end through the stop flag
 * and the event.
 */
#include "peer/upnp.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include "base/hashmap.h"
#include "base/memory.h"
#include "base/rwlock.h"

namespace {

enum : uint32_t { TABLE_BUCKETS = 20, LAN_ADDRESS_SIZE = 64 };

// Guards the two tables and the instance count; the mapping threads never take it.
uint32_t g_lock_cell = 0;
ZVK_HashMap *g_tables[2] = {nullptr, nullptr};
int32_t g_instances = 0;

std::atomic<int32_t> g_renew_ms{UPNP_RENEW_MS};

struct GlobalGuard {
    GlobalGuard() { ZVK_GlobalLock(&g_lock_cell); }
    ~GlobalGuard() { ZVK_GlobalUnlock(&g_lock_cell); }
    GlobalGuard(const GlobalGuard &) = delete;
    GlobalGuard &operator=(const GlobalGuard &) = delete;
};

// Maps the record's ports on the gateway found in devices, first port first; stops at the
// first refusal.
void map_ports(upnp_mapping *mapping, UPNPDev *devices) {
    UPNPUrls urls;
    IGDdatas data;
    memset(&urls, 0, sizeof urls);
    memset(&data, 0, sizeof data);
    char lan_address[LAN_ADDRESS_SIZE];
    snprintf(lan_address, sizeof lan_address, "%s", "unset");
    if (mapping->stop.load()) return;
    int result = UPNP_GetValidIGD(devices, &urls, &data, lan_address, sizeof lan_address);
    if (result == 1 && mapping->count > 0) {
        for (int32_t i = 0; i < mapping->count && !mapping->stop.load(); i++) {
            char port[16];
            snprintf(port, sizeof port, "%d", mapping->first_port + i);
            // The external and internal ports are the same, so a host range from 8000 maps 8000 to
            // 8003. The lease of 2700 s is far longer than the 300 s wait between cycles, so
            // several cycles can fail before a mapping runs out.
            int status =
                UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, port, port,
                                    lan_address, UPNP_DESCRIPTION, "UDP", nullptr, UPNP_LEASE);
            if (status != 0) break;
        }
    }
    // UPNP_GetValidIGD can fill in urls for a device it does not rate as 1, so they are freed for
    // every non-zero result.
    if (result != 0) FreeUPNPUrls(&urls);
}

void ref_port(upnp_role role, int32_t port, int32_t count) {
    ZVK_HashMap *table = g_tables[role];
    auto *mapping = static_cast<upnp_mapping *>(ZVK_HashMapGetInt(table, uint32_t(port)));
    if (mapping != nullptr) {
        mapping->refs++;
        return;
    }
    mapping = new (ZVK_Alloc(1, sizeof(upnp_mapping))) upnp_mapping{};
    mapping->first_port = port;
    mapping->count = count;
    mapping->refs = 1;
    // The event has to exist before the thread starts, as the thread waits on it after its first
    // cycle.
    mapping->event = ZVK_EventCreate();
    ZVK_HashMapSetInt(table, uint32_t(port), mapping);
    mapping->thread = ZVK_ThreadCreate(upnp_thread, mapping);
}

void unref_port(upnp_role role, int32_t port) {
    ZVK_HashMap *table = g_tables[role];
    auto *mapping = static_cast<upnp_mapping *>(ZVK_HashMapGetInt(table, uint32_t(port)));
    if (mapping == nullptr || --mapping->refs > 0) return;
    // The flag is set first so that the woken thread sees it, and the event and record go only
    // after the join, since the thread uses both. The join runs under the global lock; that cannot
    // deadlock because the thread never takes it, but other instances wait meanwhile, through a 2
    // s discovery if one is under way.
    mapping->stop.store(1);
    ZVK_EventSet(mapping->event);
    ZVK_ThreadDestroy(&mapping->thread);
    ZVK_EventDestroy(&mapping->event);
    ZVK_HashMapRemoveInt(table, uint32_t(port));
    mapping->~upnp_mapping();
    ZVK_Free(mapping);
}

} // namespace

intptr_t upnp_thread(void *record) {
    auto *mapping = static_cast<upnp_mapping *>(record);
    while (!mapping->stop.load()) {
        int error = -1;
        UPNPDev *devices =
            upnpDiscover(UPNP_DISCOVER_MS, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
        if (devices != nullptr) {
            if (error == 0) map_ports(mapping, devices);
            freeUPNPDevlist(devices);
        }
        if (mapping->stop.load()) break;
        if (ZVK_EventWait(mapping->event, g_renew_ms.load())) break;
    }
    return 0;
}

void upnp_ref_ports(int32_t client_port, int32_t host_port) {
    GlobalGuard guard;
    if (g_instances++ == 0) {
        g_tables[UPNP_CLIENT] = ZVK_HashMapCreate(TABLE_BUCKETS);
        g_tables[UPNP_HOST] = ZVK_HashMapCreate(TABLE_BUCKETS);
    }
    ref_port(UPNP_CLIENT, client_port, UPNP_CLIENT_PORT_COUNT);
    ref_port(UPNP_HOST, host_port, UPNP_HOST_PORT_COUNT);
}

void upnp_unref_ports(int32_t client_port, int32_t host_port) {
    GlobalGuard guard;
    if (g_instances == 0) return;
    unref_port(UPNP_CLIENT, client_port);
    unref_port(UPNP_HOST, host_port);
    if (--g_instances == 0) {
        ZVK_HashMapDestroy(&g_tables[UPNP_CLIENT], nullptr);
        ZVK_HashMapDestroy(&g_tables[UPNP_HOST], nullptr);
    }
}

int32_t upnp_ref_count(upnp_role role, int32_t first_port) {
    GlobalGuard guard;
    // The tables are null while no instance holds references.
    if (g_tables[role] == nullptr) return 0;
    auto *mapping =
        static_cast<upnp_mapping *>(ZVK_HashMapGetInt(g_tables[role], uint32_t(first_port)));
    return mapping != nullptr ? mapping->refs : 0;
}

int32_t upnp_instance_count(void) {
    GlobalGuard guard;
    return g_instances;
}

void upnp_set_renew_ms(int32_t ms) {
    g_renew_ms.store(ms);
}
