#pragma once
// JSON documents as trees of cJSON items, with NULL and kind checks in front of every operation.
// Ownership: a parent owns its members. An item given to ZVK_JSONObjectSet, ZVK_JSONArrayInsert
// or ZVK_JSONArrayAppend belongs to the container unless the call is refused (wrong kind, NULL
// argument, or an item that would end up inside itself); then the caller keeps it.
// Documents carry no lock: one thread at a time per document.
#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>

typedef cJSON ZVK_JSONValue;

// Kinds: the low 8 bits of an item's type.
enum {
    ZVK_JSON_FALSE = 1,
    ZVK_JSON_TRUE = 2,
    ZVK_JSON_NULL = 4,
    ZVK_JSON_NUMBER = 8,
    ZVK_JSON_STRING = 16,
    ZVK_JSON_ARRAY = 32,
    ZVK_JSON_OBJECT = 64,
};

ZVK_JSONValue *ZVK_JSONParse(const char *text);
// Compact text, freed by the caller with ZVK_Free; NULL gives "null".
char *ZVK_JSONSerialize(const ZVK_JSONValue *doc);
ZVK_JSONValue *ZVK_JSONReadFile(const char *path);
bool ZVK_JSONWriteFile(const char *path, const ZVK_JSONValue *doc);
ZVK_JSONValue *ZVK_JSONDuplicate(const ZVK_JSONValue *doc);
void ZVK_JSONDestroy(ZVK_JSONValue **doc);
int32_t ZVK_JSONGetLength(const ZVK_JSONValue *item);

// Getters return false and leave their output untouched for a NULL or wrong-kind item.
bool ZVK_JSONGetString(const ZVK_JSONValue *item, char *buffer, size_t size);
bool ZVK_JSONGetInt(const ZVK_JSONValue *item, int32_t *out);
bool ZVK_JSONGetUInt(const ZVK_JSONValue *item, uint32_t *out);
bool ZVK_JSONGetFloat(const ZVK_JSONValue *item, float *out);
bool ZVK_JSONGetBool(const ZVK_JSONValue *item, uint8_t *out);
bool ZVK_JSONIsNull(const ZVK_JSONValue *item);

ZVK_JSONValue *ZVK_JSONCreateString(const char *text);
ZVK_JSONValue *ZVK_JSONCreateInt(int32_t value);
ZVK_JSONValue *ZVK_JSONCreateUInt(uint32_t value);
ZVK_JSONValue *ZVK_JSONCreateFloat(float value);
ZVK_JSONValue *ZVK_JSONCreateBool(bool value);
ZVK_JSONValue *ZVK_JSONCreateNull(void);
ZVK_JSONValue *ZVK_JSONCreateObject(void);
ZVK_JSONValue *ZVK_JSONCreateArray(void);

// Keys compare byte for byte (case-sensitive). Negative indices find nothing.
bool ZVK_JSONObjectHasKey(const ZVK_JSONValue *item, const char *key);
const char *ZVK_JSONObjectKeyAt(const ZVK_JSONValue *item, int32_t index);
void ZVK_JSONObjectDelete(ZVK_JSONValue *item, const char *key);
ZVK_JSONValue *ZVK_JSONObjectGet(const ZVK_JSONValue *item, const char *key);
void ZVK_JSONObjectSet(ZVK_JSONValue *object, const char *key, ZVK_JSONValue *item);
bool ZVK_JSONArrayHasIndex(const ZVK_JSONValue *item, int32_t index);
void ZVK_JSONArrayDelete(ZVK_JSONValue *item, int32_t index);
ZVK_JSONValue *ZVK_JSONArrayGet(const ZVK_JSONValue *item, int32_t index);
// Past the end (or at a negative index) the item is appended.
void ZVK_JSONArrayInsert(ZVK_JSONValue *array, int32_t index, ZVK_JSONValue *item);
void ZVK_JSONArrayAppend(ZVK_JSONValue *array, ZVK_JSONValue *item);
