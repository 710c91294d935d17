/*
 * Wraps cJSON to parse, print, read and edit documents, in memory or as files. Functions that make
 * cJSON allocate install the base allocator as its hook first, so memory can change hands: printed
 * text is released with ZVK_Free, and keys copied here are released by cJSON. Lookups return
 * pointers into the tree, not copies. Functions that add an item first test that it does not hold
 * its new container, then link it in.
 */
#include "base/json.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "base/file.h"
#include "base/memory.h"

namespace {

void *json_alloc(size_t size) {
    return ZVK_Alloc(1, size);
}
void json_free(void *mem) {
    ZVK_Free(mem);
}

// cJSON's hooks are process-wide; install ours once, before anything of ours allocates through
// cJSON, so that exhausted memory inside it ends the process like any other base allocation.
void install_hooks() {
    static const bool installed = [] {
        cJSON_Hooks hooks = {json_alloc, json_free};
        cJSON_InitHooks(&hooks);
        return true;
    }();
    (void)installed;
}

// The bits above the low eight are cJSON's flags, such as cJSON_StringIsConst, and would spoil a
// plain comparison.
int kind(const cJSON *item) {
    return item->type & 0xFF;
}
bool is_kind(const cJSON *item, int k) {
    return item != nullptr && kind(item) == k;
}

// True when target is root or lies anywhere below it: adding root to target would make a cycle.
bool contains(const cJSON *root, const cJSON *target) {
    if (root == target) return true;
    for (const cJSON *c = root->child; c != nullptr; c = c->next)
        if (contains(c, target)) return true;
    return false;
}

// Copies the key before releasing the old one: key may be the item's own key text.
void set_key(cJSON *item, const char *key) {
    char *copy = ZVK_Strdup(key);
    // A constant key is only lent to the item, so it is not freed. The copy is owned, hence the
    // flag is cleared below.
    if (!(item->type & cJSON_StringIsConst)) ZVK_Free(item->string);
    item->string = copy;
    item->type &= ~cJSON_StringIsConst;
}

} // namespace

ZVK_JSONValue *ZVK_JSONParse(const char *text) {
    if (text == nullptr) return nullptr;
    install_hooks();
    return cJSON_Parse(text);
}

char *ZVK_JSONSerialize(const ZVK_JSONValue *doc) {
    if (doc == nullptr) return ZVK_Strdup("null");
    install_hooks();
    return cJSON_PrintUnformatted(doc);
}

ZVK_JSONValue *ZVK_JSONReadFile(const char *path) {
    uint64_t size = 0;
    char *text = static_cast<char *>(ZVK_ReadFile(path, &size));
    if (text == nullptr) return nullptr;
    ZVK_JSONValue *doc = ZVK_JSONParse(text);
    // The tree holds its own copies of the strings, so the text can go.
    ZVK_Free(text);
    return doc;
}

// A NULL doc writes the text null. The terminating zero is not written.
bool ZVK_JSONWriteFile(const char *path, const ZVK_JSONValue *doc) {
    char *text = ZVK_JSONSerialize(doc);
    if (text == nullptr) return false;
    bool ok = ZVK_WriteFile(path, text, strlen(text));
    ZVK_Free(text);
    return ok;
}

ZVK_JSONValue *ZVK_JSONDuplicate(const ZVK_JSONValue *doc) {
    install_hooks();
    if (doc == nullptr) return cJSON_CreateNull();
    return cJSON_Duplicate(doc, true);
}

// Takes a root only: cJSON_Delete also follows the next links, so a member would take its later
// siblings with it and leave its parent pointing at freed memory.
void ZVK_JSONDestroy(ZVK_JSONValue **doc) {
    if (doc == nullptr || *doc == nullptr) return;
    cJSON_Delete(*doc);
    *doc = nullptr;
}

int32_t ZVK_JSONGetLength(const ZVK_JSONValue *item) {
    return cJSON_GetArraySize(item);
}

// True means that the item is a string, not that it fitted: with size 5, "camera" gives "came".
// Size 0 writes nothing and allows a NULL buffer.
bool ZVK_JSONGetString(const ZVK_JSONValue *item, char *buffer, size_t size) {
    if (!is_kind(item, ZVK_JSON_STRING) || (buffer == nullptr && size > 0)) return false;
    snprintf(buffer, size, "%s", item->valuestring);
    return true;
}

// cJSON keeps an integer beside the double, cut towards zero and clamped to the int range: a
// parsed 2.9 gives 2 and 1e10 gives 2147483647.
bool ZVK_JSONGetInt(const ZVK_JSONValue *item, int32_t *out) {
    if (!is_kind(item, ZVK_JSON_NUMBER) || out == nullptr) return false;
    *out = item->valueint;
    return true;
}

bool ZVK_JSONGetUInt(const ZVK_JSONValue *item, uint32_t *out) {
    if (!is_kind(item, ZVK_JSON_NUMBER) || out == nullptr) return false;
    *out = static_cast<uint32_t>(item->valueint);
    return true;
}

bool ZVK_JSONGetFloat(const ZVK_JSONValue *item, float *out) {
    if (!is_kind(item, ZVK_JSON_NUMBER) || out == nullptr) return false;
    *out = static_cast<float>(item->valuedouble);
    return true;
}

bool ZVK_JSONGetBool(const ZVK_JSONValue *item, uint8_t *out) {
    if (item == nullptr || out == nullptr) return false;
    if (kind(item) != ZVK_JSON_TRUE && kind(item) != ZVK_JSON_FALSE) return false;
    *out = kind(item) == ZVK_JSON_TRUE ? 1 : 0;
    return true;
}

bool ZVK_JSONIsNull(const ZVK_JSONValue *item) {
    return is_kind(item, ZVK_JSON_NULL);
}

ZVK_JSONValue *ZVK_JSONCreateString(const char *text) {
    if (text == nullptr) return nullptr;
    install_hooks();
    return cJSON_CreateString(text);
}

ZVK_JSONValue *ZVK_JSONCreateInt(int32_t value) {
    install_hooks();
    return cJSON_CreateNumber(value);
}

// Values above INT32_MAX are stored as negative numbers, which ZVK_JSONGetUInt casts back:
// 4294967295 is stored and printed as -1, then read as 4294967295.
ZVK_JSONValue *ZVK_JSONCreateUInt(uint32_t value) {
    return ZVK_JSONCreateInt(static_cast<int32_t>(value));
}

ZVK_JSONValue *ZVK_JSONCreateFloat(float value) {
    install_hooks();
    // Built from 0 and filled here: converting NaN to an integer is undefined.
    cJSON *item = cJSON_CreateNumber(0);
    double d = value;
    item->valuedouble = d;
    // Only valueint is clamped and cut; valuedouble keeps the value. 3e9f gives a valueint of
    // 2147483647, and -2.7f gives -2.
    if (isnan(d))
        item->valueint = 0;
    else if (d >= INT32_MAX)
        item->valueint = INT32_MAX;
    else if (d <= INT32_MIN)
        item->valueint = INT32_MIN;
    else
        item->valueint = static_cast<int>(d);
    return item;
}

ZVK_JSONValue *ZVK_JSONCreateBool(bool value) {
    install_hooks();
    return cJSON_CreateBool(value);
}

ZVK_JSONValue *ZVK_JSONCreateNull(void) {
    install_hooks();
    return cJSON_CreateNull();
}

ZVK_JSONValue *ZVK_JSONCreateObject(void) {
    install_hooks();
    return cJSON_CreateObject();
}

ZVK_JSONValue *ZVK_JSONCreateArray(void) {
    install_hooks();
    return cJSON_CreateArray();
}

bool ZVK_JSONObjectHasKey(const ZVK_JSONValue *item, const char *key) {
    return cJSON_GetObjectItemCaseSensitive(item, key) != nullptr;
}

// The key still belongs to the member and is valid until that member is deleted or its key
// replaced.
const char *ZVK_JSONObjectKeyAt(const ZVK_JSONValue *item, int32_t index) {
    if (!is_kind(item, ZVK_JSON_OBJECT)) return nullptr;
    cJSON *member = cJSON_GetArrayItem(item, index);
    return member ? member->string : nullptr;
}

void ZVK_JSONObjectDelete(ZVK_JSONValue *item, const char *key) {
    if (item == nullptr || key == nullptr) return;
    cJSON_DeleteItemFromObjectCaseSensitive(item, key);
}

ZVK_JSONValue *ZVK_JSONObjectGet(const ZVK_JSONValue *item, const char *key) {
    if (!is_kind(item, ZVK_JSON_OBJECT) || key == nullptr) return nullptr;
    return cJSON_GetObjectItemCaseSensitive(item, key);
}

// The item must not be in a container already, except as this key's current value. An existing
// value is replaced in its place and freed, so pointers to it become invalid; a new key goes to
// the end.
void ZVK_JSONObjectSet(ZVK_JSONValue *object, const char *key, ZVK_JSONValue *item) {
    if (!is_kind(object, ZVK_JSON_OBJECT) || key == nullptr || item == nullptr) return;
    install_hooks();
    cJSON *existing = cJSON_GetObjectItemCaseSensitive(object, key);
    if (existing == item) {
        set_key(item, key);
        return;
    }
    // Tested before set_key, so that a refused item goes back to the caller with its key
    // unchanged.
    if (contains(item, object)) return;
    // Must come before the replacement: key may be the text of the existing member, which is freed
    // there.
    set_key(item, key);
    if (existing != nullptr)
        cJSON_ReplaceItemViaPointer(object, existing, item);
    else
        cJSON_AddItemToArray(object, item);
}

bool ZVK_JSONArrayHasIndex(const ZVK_JSONValue *item, int32_t index) {
    return cJSON_GetArrayItem(item, index) != nullptr;
}

void ZVK_JSONArrayDelete(ZVK_JSONValue *item, int32_t index) {
    if (item == nullptr) return;
    cJSON_DeleteItemFromArray(item, index);
}

// Objects are accepted too, so that a loop can pair this with ZVK_JSONObjectKeyAt at the same
// index.
ZVK_JSONValue *ZVK_JSONArrayGet(const ZVK_JSONValue *item, int32_t index) {
    if (!is_kind(item, ZVK_JSON_ARRAY) && !is_kind(item, ZVK_JSON_OBJECT)) return nullptr;
    return cJSON_GetArrayItem(item, index);
}

void ZVK_JSONArrayInsert(ZVK_JSONValue *array, int32_t index, ZVK_JSONValue *item) {
    if (!is_kind(array, ZVK_JSON_ARRAY) || item == nullptr || contains(item, array)) return;
    // A negative index finds no member, like one past the end: the item is appended rather
    // than left owned by nobody.
    cJSON *after = index >= 0 ? cJSON_GetArrayItem(array, index) : nullptr;
    if (after == nullptr) {
        cJSON_AddItemToArray(array, item);
        return;
    }
    // Linked here rather than by cJSON_InsertItemInArray: Debian's 1.7.15 refuses every insert
    // that is not at position 0 (its added check tests the new item's empty prev link), which
    // would leave the item owned by nobody. Same list rules: the first member's prev names the
    // last.
    item->next = after;
    // Inserting x at 1 in [a, b] gives x the prev a, b the prev x and a the next x. At 0, x takes
    // over the old first member's prev, which is the last member.
    item->prev = after->prev;
    after->prev = item;
    // At the front, item->prev is the last member, whose next must stay NULL; linking it to the
    // item would turn the list into a ring.
    if (after == array->child)
        array->child = item;
    else
        item->prev->next = item;
}

void ZVK_JSONArrayAppend(ZVK_JSONValue *array, ZVK_JSONValue *item) {
    if (!is_kind(array, ZVK_JSON_ARRAY) || item == nullptr || contains(item, array)) return;
    cJSON_AddItemToArray(array, item);
}
