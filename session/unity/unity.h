#pragma once
// The Unity native rendering plug-in: a game's script stores its host and the texture of its
// frame (UnitySubmitFrame), and Unity's render thread submits that texture on stream 0 at every
// plug-in render event. The entry points themselves are declared in include/vobrin.h.
#include <stdint.h>

#include "include/vobrin.h"

// Forgets a stored pair that names the instance, so that no later render event reaches it. The
// instance's destruction calls it first, holding no other lock.
void unity_forget_instance(VobrinInstance *instance);
