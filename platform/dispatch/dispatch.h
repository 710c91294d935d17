#pragma once
// Serial dispatch queues: each queue runs its work items one after another, in the order they
// were queued, on a worker thread of its own. Queues are objects of the message-sending runtime
// (objc_release drops one reference); the last release lets the queued work finish first.
// Quality-of-service classes are accepted and not applied.
#include <functional>

#include "objc/runtime.h"

typedef id dispatch_queue_t;
typedef const struct vdq_attr *dispatch_queue_attr_t;
typedef std::function<void()> dispatch_block_t; // what a block is here
typedef void (*dispatch_function_t)(void *context);

typedef unsigned int qos_class_t;
enum : qos_class_t {
    QOS_CLASS_USER_INTERACTIVE = 0x21,
    QOS_CLASS_USER_INITIATED = 0x19,
    QOS_CLASS_DEFAULT = 0x15,
    QOS_CLASS_UTILITY = 0x11,
    QOS_CLASS_BACKGROUND = 0x09,
    QOS_CLASS_UNSPECIFIED = 0x00,
};

#define DISPATCH_QUEUE_SERIAL (static_cast<dispatch_queue_attr_t>(nullptr))

extern "C" {
// An attribute for serial queues (never released).
dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(dispatch_queue_attr_t attr,
                                                              qos_class_t qos_class,
                                                              int relative_priority);
// A serial queue (+1); the label may be NULL. Only serial attributes are known.
dispatch_queue_t dispatch_queue_create(const char *label, dispatch_queue_attr_t attr);
void dispatch_async_f(dispatch_queue_t queue, void *context, dispatch_function_t work);
// Runs work on the queue after everything queued before it and returns when it has run. Called
// from the queue's own work it would wait for ever: the process ends instead.
void dispatch_sync_f(dispatch_queue_t queue, void *context, dispatch_function_t work);
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_sync(dispatch_queue_t queue, const dispatch_block_t &block);
// True on the worker thread of queue (a test and assertion helper of the stand-in).
bool vdq_on_queue(dispatch_queue_t queue);
