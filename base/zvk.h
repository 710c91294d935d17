#pragma once
// The base library.
#include "base/log.h"
#include "base/memory.h"
#include "base/system.h"
#include "base/thread.h"
