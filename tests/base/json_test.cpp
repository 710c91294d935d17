/*
 * Exercises the JSON calls from outside: a test parses a text or builds a document, changes it,
 * then compares its compact serialised form with the expected text. That one comparison also
 * catches lost members, wrong order and broken links. Doc holds the root and frees it when the
 * test ends. An item accepted by a set, insert or append call belongs to the tree from then on,
 * while a refused one stays with the caller. File tests work in a temporary directory made for
 * each test, and the last test needs child processes because it depends on which JSON call comes
 * first in a process.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/json.h"
#include "base/memory.h"
#include "fixtures/log_capture.h"

namespace {

// Copies the serialised text into a std::string and hands the C buffer back to ZVK_Free, so no
// test has to manage it. A failed print becomes a marker text, because building a std::string from
// null is undefined.
std::string text_of(const ZVK_JSONValue *doc) {
    char *text = ZVK_JSONSerialize(doc);
    if (text == nullptr) return "<print failed>";
    std::string out = text;
    ZVK_Free(text);
    return out;
}

// Owns a parsed or built document for the length of a test.
struct Doc {
    // Null after a failed parse. The destructor can still run then, as ZVK_JSONDestroy accepts a
    // handle that holds null.
    ZVK_JSONValue *v;
    explicit Doc(ZVK_JSONValue *value) : v(value) {}
    explicit Doc(const char *text) : v(ZVK_JSONParse(text)) {}
    ~Doc() { ZVK_JSONDestroy(&v); }
    // Two Docs with the same root would destroy it twice.
    Doc(const Doc &) = delete;
    Doc &operator=(const Doc &) = delete;
    std::string text() const { return text_of(v); }
};

// Gives depth opening brackets and then as many closing ones: nested(3) is "[[[]]]". This is
// already the compact form, so the same text serves as input and as expected output.
std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// The last two rows of the table fix the nesting limit: 1000 levels parse and 1001 do not. Rows
// after a BOM or blanks show that the skipped bytes alone are not a document.
TEST(JSON, ParseSkipsBomAndBlanksAndIgnoresTrailingText) {
    struct Case {
        std::string text;
        std::string want; // serialised result, or empty for a failed parse
    } cases[] = {
        {"\xEF\xBB\xBF{}", "{}"},
        {"{} and other words", "{}"},
        {" \t\r\n\x01{\"a\" : [1, 2 ,\"x\"]}", "{\"a\":[1,2,\"x\"]}"},
        {"", ""},
        {"   \n\t ", ""},
        {"\xEF\xBB\xBF", ""},
        {"[1,2", ""},
        {"{\"a\":}", ""},
        {"nul", ""},
        {nested(1000), nested(1000)},
        {nested(1001), ""},
    };
    for (const Case &c : cases) {
        Doc d(c.text.c_str());
        if (c.want.empty()) {
            EXPECT_EQ(d.v, nullptr) << c.text.substr(0, 40);
        } else {
            // A null root would print as "null", so the pointer is checked before the text to tell
            // a failed parse from a wrong result.
            ASSERT_NE(d.v, nullptr) << c.text.substr(0, 40);
            EXPECT_EQ(d.text(), c.want);
        }
    }
    EXPECT_EQ(ZVK_JSONParse(nullptr), nullptr);
}

// Each of the 500 rounds opens one object and one array, which makes 1000 levels, the deepest that
// parses. One more array around them makes 1001. A limit that counted each kind separately would
// see at most 501 and let both texts through.
TEST(JSON, NestingLimitCountsObjectsAndArraysTogether) {
    std::string ok, deep;
    for (int i = 0; i < 500; i++)
        ok += "{\"k\":[";
    // Closes in mirror order: the array opened last ends before the object that holds it.
    std::string tail;
    for (int i = 0; i < 500; i++)
        tail += "]}";
    Doc good((ok + tail).c_str());
    EXPECT_NE(good.v, nullptr);
    Doc bad(("[" + ok + tail + "]").c_str());
    EXPECT_EQ(bad.v, nullptr);
}

// Each Doc here is a temporary that dies at the end of its statement. The comparison still holds
// because text() returns a copy, not a pointer into the document.
TEST(JSON, SerializeNumbersStringsAndNull) {
    EXPECT_EQ(Doc("0.1").text(), "0.1");
    EXPECT_EQ(Doc("1e300").text(), "1e+300");
    EXPECT_EQ(Doc("0.3333333333333333").text(), "0.33333333333333331"); // needs 17 digits
    EXPECT_EQ(Doc("-0").text(), "-0");
    EXPECT_EQ(Doc("1e400").text(), "null"); // reads as infinity
    EXPECT_EQ(Doc(ZVK_JSONCreateFloat(NAN)).text(), "null");
    EXPECT_EQ(Doc(ZVK_JSONCreateFloat(INFINITY)).text(), "null");
    EXPECT_EQ(Doc(ZVK_JSONCreateFloat(-INFINITY)).text(), "null");
    // 0.5 is exact in binary, so widening the float adds no digits to the text.
    EXPECT_EQ(Doc(ZVK_JSONCreateFloat(0.5f)).text(), "0.5");
    EXPECT_EQ(Doc(ZVK_JSONCreateInt(-5)).text(), "-5");
    // The unsigned value is kept as the signed number with the same 32 bits: 3000000000 -
    // 4294967296 = -1294967296.
    EXPECT_EQ(Doc(ZVK_JSONCreateUInt(3000000000u)).text(), "-1294967296");
    EXPECT_EQ(text_of(nullptr), "null");
    EXPECT_EQ(Doc(ZVK_JSONCreateString("a\"b\\c\n\x01/")).text(), "\"a\\\"b\\\\c\\n\\u0001/\"");
    EXPECT_EQ(Doc(ZVK_JSONCreateBool(true)).text(), "true");
    EXPECT_EQ(Doc(ZVK_JSONCreateBool(false)).text(), "false");
    EXPECT_EQ(Doc(ZVK_JSONCreateNull()).text(), "null");
    EXPECT_EQ(Doc(ZVK_JSONCreateObject()).text(), "{}");
    EXPECT_EQ(Doc(ZVK_JSONCreateArray()).text(), "[]");
    // A null text makes no item at all, unlike ZVK_JSONCreateNull, which makes an item that prints
    // as null.
    EXPECT_EQ(ZVK_JSONCreateString(nullptr), nullptr);
}

// The surrogate pair joins into one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is
// four bytes in UTF-8. Escapes are not restored on output, so the escaped and the raw U+00E9 both
// print as C3 A9.
TEST(JSON, UnicodeEscapesReadAsUtf8AndPrintRaw) {
    Doc d("[\"\\ud83d\\ude00 \\u00e9\", \"\xc3\xa9\"]");
    ASSERT_NE(d.v, nullptr);
    char buf[32];
    ASSERT_TRUE(ZVK_JSONGetString(ZVK_JSONArrayGet(d.v, 0), buf, sizeof buf));
    EXPECT_STREQ(buf, "\xF0\x9F\x98\x80 \xC3\xA9");
    EXPECT_EQ(d.text(), "[\"\xF0\x9F\x98\x80 \xC3\xA9\",\"\xC3\xA9\"]");
    Doc lone("\"\\ud83d\""); // an unpaired surrogate is not text
    EXPECT_EQ(lone.v, nullptr);
}

// Fractions are cut toward zero and large values stop at the int32 limits. The unsigned getter
// gives the bits of that signed result: -3.9 becomes -3 and then 0xFFFFFFFD, and 1e10 stops at
// 2147483647 for both getters.
TEST(JSON, NumberGettersCutAndSaturate) {
    struct Case {
        const char *text;
        int32_t i;
        uint32_t u;
    } cases[] = {
        {"3.9", 3, 3},
        {"-3.9", -3, 0xFFFFFFFDu},
        {"1e10", INT32_MAX, 2147483647u},
        {"-1e10", INT32_MIN, 0x80000000u},
        {"-1", -1, 0xFFFFFFFFu},
        {"-1294967296", -1294967296, 3000000000u}, // what CreateUInt writes
        {"0", 0, 0},
    };
    for (const Case &c : cases) {
        Doc d(c.text);
        // No row expects 7, so an output that was never written shows up as a mismatch.
        int32_t i = 7;
        uint32_t u = 7;
        ASSERT_TRUE(ZVK_JSONGetInt(d.v, &i)) << c.text;
        ASSERT_TRUE(ZVK_JSONGetUInt(d.v, &u)) << c.text;
        EXPECT_EQ(i, c.i) << c.text;
        EXPECT_EQ(u, c.u) << c.text;
    }
    Doc half("0.25");
    float f = 0;
    ASSERT_TRUE(ZVK_JSONGetFloat(half.v, &f));
    EXPECT_EQ(f, 0.25f);

    // Same round trip as the table row, but without going through text: the value is stored as
    // -1294967296 and the getter turns it back into 3000000000.
    Doc u(ZVK_JSONCreateUInt(3000000000u));
    uint32_t back = 0;
    ASSERT_TRUE(ZVK_JSONGetUInt(u.v, &back));
    EXPECT_EQ(back, 3000000000u);
}

// Converting NaN or an out-of-range floating value to an integer is undefined in C++, so the
// results for these inputs are pinned here: NaN gives 0 and the rest stop at the nearer limit.
// 2147483648.0f is 2^31, one above INT32_MAX, while -2^31 is INT32_MIN itself and still in range.
TEST(JSON, CreateFloatKeepsItsIntegerFieldDefined) {
    struct Case {
        float in;
        int32_t valueint;
    } cases[] = {
        {NAN, 0},
        {-NAN, 0},
        {INFINITY, INT32_MAX},
        {-INFINITY, INT32_MIN},
        {3e9f, INT32_MAX},
        {2147483648.0f, INT32_MAX},
        {-2147483648.0f, INT32_MIN},
        {-3e9f, INT32_MIN},
        {-2.7f, -2},
        {2.7f, 2},
        {0.0f, 0},
    };
    for (const Case &c : cases) {
        Doc d(ZVK_JSONCreateFloat(c.in));
        int32_t i = 7;
        ASSERT_TRUE(ZVK_JSONGetInt(d.v, &i));
        EXPECT_EQ(i, c.valueint) << c.in;
        float f = 1;
        ASSERT_TRUE(ZVK_JSONGetFloat(d.v, &f));
        // NaN is unequal to itself, so that row needs isnan instead of a comparison.
        if (isnan(c.in))
            EXPECT_TRUE(isnan(f));
        else
            EXPECT_EQ(f, c.in);
    }
}

// A getter answers false for a wrong kind or a missing item and must then leave the output alone.
// The outputs start with values the document would not give (9, "xxx"), so a stray write is seen.
TEST(JSON, GettersCheckTheKindAndLeaveOutputsUntouched) {
    Doc d("{\"n\":1,\"s\":\"abcdef\",\"t\":true,\"f\":false,\"z\":null,\"a\":[],\"o\":{}}");
    const ZVK_JSONValue *n = ZVK_JSONObjectGet(d.v, "n");
    const ZVK_JSONValue *s = ZVK_JSONObjectGet(d.v, "s");
    const ZVK_JSONValue *t = ZVK_JSONObjectGet(d.v, "t");
    const ZVK_JSONValue *f = ZVK_JSONObjectGet(d.v, "f");
    const ZVK_JSONValue *z = ZVK_JSONObjectGet(d.v, "z");

    char buf[4] = {'x', 'x', 'x', 0};
    EXPECT_FALSE(ZVK_JSONGetString(n, buf, sizeof buf));
    EXPECT_FALSE(ZVK_JSONGetString(nullptr, buf, sizeof buf));
    EXPECT_STREQ(buf, "xxx");
    // With a size of 0 there is no room even for the terminator, so nothing is written, yet the
    // result is true because the item is a string.
    EXPECT_TRUE(ZVK_JSONGetString(s, buf, 0));
    EXPECT_STREQ(buf, "xxx");
    // Four bytes hold three characters and the terminator: "abcdef" becomes "abc". The result
    // reports the kind only, so a caller cannot learn from it that the text was cut.
    EXPECT_TRUE(ZVK_JSONGetString(s, buf, sizeof buf)); // cut, still true
    EXPECT_STREQ(buf, "abc");

    int32_t i = 9;
    uint32_t u = 9;
    float fl = 9;
    EXPECT_FALSE(ZVK_JSONGetInt(s, &i));
    EXPECT_FALSE(ZVK_JSONGetInt(t, &i));
    EXPECT_FALSE(ZVK_JSONGetUInt(z, &u));
    EXPECT_FALSE(ZVK_JSONGetFloat(nullptr, &fl));
    // The kind matches here; it is the null output that is refused.
    EXPECT_FALSE(ZVK_JSONGetInt(n, nullptr));
    EXPECT_EQ(i, 9);
    EXPECT_EQ(u, 9u);
    EXPECT_EQ(fl, 9);

    uint8_t b = 9;
    EXPECT_FALSE(ZVK_JSONGetBool(n, &b)); // numbers are not booleans
    EXPECT_FALSE(ZVK_JSONGetBool(s, &b));
    EXPECT_EQ(b, 9);
    EXPECT_TRUE(ZVK_JSONGetBool(t, &b));
    EXPECT_EQ(b, 1);
    EXPECT_TRUE(ZVK_JSONGetBool(f, &b));
    EXPECT_EQ(b, 0);

    // A JSON null is an item, while a failed lookup gives a null pointer. IsNull is true for the
    // first only, so a missing key does not pass for an explicit null.
    EXPECT_TRUE(ZVK_JSONIsNull(z));
    EXPECT_FALSE(ZVK_JSONIsNull(f));
    EXPECT_FALSE(ZVK_JSONIsNull(nullptr));

    // Length counts direct members. A string has none, so its length is 0 and not its number of
    // characters.
    EXPECT_EQ(ZVK_JSONGetLength(d.v), 7);
    EXPECT_EQ(ZVK_JSONGetLength(ZVK_JSONObjectGet(d.v, "a")), 0);
    EXPECT_EQ(ZVK_JSONGetLength(s), 0);
    EXPECT_EQ(ZVK_JSONGetLength(nullptr), 0);
}

// The keys differ only in case or are prefixes of one another, so a lookup that ignored case or
// stopped early would return the wrong number.
TEST(JSON, ObjectLookupIsExactAndCaseSensitive) {
    Doc d("{\"action\":1,\"Action\":2,\"act\":3}");
    int32_t v = 0;
    EXPECT_TRUE(ZVK_JSONGetInt(ZVK_JSONObjectGet(d.v, "Action"), &v));
    EXPECT_EQ(v, 2);
    EXPECT_EQ(ZVK_JSONObjectGet(d.v, "ACTION"), nullptr);
    EXPECT_EQ(ZVK_JSONObjectGet(d.v, "actio"), nullptr);
    EXPECT_EQ(ZVK_JSONObjectGet(d.v, nullptr), nullptr);
    EXPECT_TRUE(ZVK_JSONObjectHasKey(d.v, "act"));
    EXPECT_FALSE(ZVK_JSONObjectHasKey(d.v, "ACT"));
    EXPECT_FALSE(ZVK_JSONObjectHasKey(nullptr, "act"));
    EXPECT_FALSE(ZVK_JSONObjectHasKey(d.v, nullptr));

    EXPECT_STREQ(ZVK_JSONObjectKeyAt(d.v, 0), "action");
    EXPECT_STREQ(ZVK_JSONObjectKeyAt(d.v, 2), "act");
    EXPECT_EQ(ZVK_JSONObjectKeyAt(d.v, 3), nullptr);
    EXPECT_EQ(ZVK_JSONObjectKeyAt(d.v, -1), nullptr);

    // Lookup stays at one level: the key exists inside the array's element but is not found
    // through the array itself.
    Doc arr("[{\"action\":1}]");
    EXPECT_EQ(ZVK_JSONObjectGet(arr.v, "action"), nullptr);
    EXPECT_EQ(ZVK_JSONObjectKeyAt(arr.v, 0), nullptr);
    EXPECT_FALSE(ZVK_JSONObjectHasKey(arr.v, "action")); // members without keys end the search

    // An unknown key, a null key and a null object all leave the document as it was; the text
    // below proves it for the first two.
    ZVK_JSONObjectDelete(d.v, "ACTION");
    ZVK_JSONObjectDelete(d.v, nullptr);
    ZVK_JSONObjectDelete(nullptr, "action");
    EXPECT_EQ(d.text(), "{\"action\":1,\"Action\":2,\"act\":3}");
    ZVK_JSONObjectDelete(d.v, "Action");
    EXPECT_EQ(d.text(), "{\"action\":1,\"act\":3}");
}

// Setting an existing key keeps the member's position and may change its kind, while a new key
// goes to the end. The new items are made inside the calls because the object takes them over.
TEST(JSON, ObjectSetReplacesInPlaceOrAppends) {
    Doc d(ZVK_JSONCreateObject());
    ZVK_JSONObjectSet(d.v, "a", ZVK_JSONCreateInt(1));
    ZVK_JSONObjectSet(d.v, "b", ZVK_JSONCreateInt(2));
    ZVK_JSONObjectSet(d.v, "c", ZVK_JSONCreateInt(3));
    ZVK_JSONObjectSet(d.v, "a", ZVK_JSONCreateString("one"));
    EXPECT_EQ(d.text(), "{\"a\":\"one\",\"b\":2,\"c\":3}");
    EXPECT_EQ(ZVK_JSONGetLength(d.v), 3);

    // Replacing or deleting the last member, then appending, keeps the order.
    ZVK_JSONObjectSet(d.v, "c", ZVK_JSONCreateInt(30));
    ZVK_JSONObjectSet(d.v, "d", ZVK_JSONCreateInt(4));
    EXPECT_EQ(d.text(), "{\"a\":\"one\",\"b\":2,\"c\":30,\"d\":4}");
    ZVK_JSONObjectDelete(d.v, "d");
    ZVK_JSONObjectSet(d.v, "e", ZVK_JSONCreateInt(5));
    EXPECT_EQ(d.text(), "{\"a\":\"one\",\"b\":2,\"c\":30,\"e\":5}");
    ZVK_JSONObjectDelete(d.v, "a"); // the first member
    ZVK_JSONObjectSet(d.v, "f", ZVK_JSONCreateInt(6));
    EXPECT_EQ(d.text(), "{\"b\":2,\"c\":30,\"e\":5,\"f\":6}");

    // cJSON finds the end of a list through the first child's prev pointer. An only member is
    // first and last at once, so replacing it must renew that pointer or the next append would go
    // astray.
    Doc one(ZVK_JSONCreateObject());
    ZVK_JSONObjectSet(one.v, "only", ZVK_JSONCreateInt(1));
    ZVK_JSONObjectSet(one.v, "only", ZVK_JSONCreateInt(2)); // the only member replaced
    ZVK_JSONObjectSet(one.v, "next", ZVK_JSONCreateInt(3));
    EXPECT_EQ(one.text(), "{\"only\":2,\"next\":3}");
}

// Covers keys whose storage is tied to the items involved. The key has to be copied before any old
// key or member is freed, otherwise the call would read freed memory.
TEST(JSON, ObjectSetTakesItsOwnCopyOfTheKey) {
    Doc d("{\"a\":1,\"b\":2}");
    // The item's key arrives as the very text it will replace.
    ZVK_JSONValue *moved = ZVK_JSONParse("{\"long-old-key\":7}");
    ZVK_JSONValue *item = ZVK_JSONObjectGet(moved, "long-old-key");
    // The copy keeps its key but has no parent or siblings, so it outlives the document destroyed
    // on the next line. Its string field is then both the key argument and the key to be replaced.
    ZVK_JSONValue *detached = ZVK_JSONDuplicate(item);
    ZVK_JSONDestroy(&moved);
    ZVK_JSONObjectSet(d.v, detached->string, detached);
    EXPECT_EQ(d.text(), "{\"a\":1,\"b\":2,\"long-old-key\":7}");

    // A replacement whose own key text is the key of the member it replaces.
    Doc other("{\"b\":20}");
    ZVK_JSONValue *b20 = ZVK_JSONDuplicate(ZVK_JSONObjectGet(other.v, "b"));
    ZVK_JSONObjectSet(d.v, b20->string, b20);
    EXPECT_EQ(d.text(), "{\"a\":1,\"b\":20,\"long-old-key\":7}");

    // Re-setting a member under its own key text only renews the key.
    ZVK_JSONValue *b = ZVK_JSONObjectGet(d.v, "b");
    ZVK_JSONObjectSet(d.v, b->string, b);
    EXPECT_EQ(d.text(), "{\"a\":1,\"b\":20,\"long-old-key\":7}");

    // The key is the replaced member's own text, which the replacement frees.
    ZVK_JSONObjectSet(d.v, ZVK_JSONObjectKeyAt(d.v, 0), ZVK_JSONCreateBool(true));
    EXPECT_EQ(d.text(), "{\"a\":true,\"b\":20,\"long-old-key\":7}");

    // Changing the caller's buffer after the call must not rename the member.
    char key[] = "tmp";
    ZVK_JSONObjectSet(d.v, key, ZVK_JSONCreateNull());
    key[0] = 'x';
    EXPECT_NE(ZVK_JSONObjectGet(d.v, "tmp"), nullptr);
}

TEST(JSON, RefusedInsertsLeaveTheItemWithTheCaller) {
    Doc arr(ZVK_JSONCreateArray());
    Doc obj(ZVK_JSONCreateObject());
    Doc item(ZVK_JSONCreateInt(1)); // still ours after every refusal: Doc frees it
    // The refusals fall into three groups: a container of the wrong kind, a null container or key,
    // and a null item.
    ZVK_JSONObjectSet(arr.v, "k", item.v);
    ZVK_JSONObjectSet(obj.v, nullptr, item.v);
    ZVK_JSONObjectSet(nullptr, "k", item.v);
    ZVK_JSONArrayAppend(obj.v, item.v);
    ZVK_JSONArrayInsert(obj.v, 0, item.v);
    ZVK_JSONArrayAppend(nullptr, item.v);
    ZVK_JSONObjectSet(obj.v, "k", nullptr);
    ZVK_JSONArrayAppend(arr.v, nullptr);
    ZVK_JSONArrayInsert(arr.v, 0, nullptr);
    EXPECT_EQ(arr.text(), "[]");
    EXPECT_EQ(obj.text(), "{}");
    // The links and the key are still null, so each refusal came before the item was touched.
    EXPECT_EQ(item.v->next, nullptr);
    EXPECT_EQ(item.v->prev, nullptr);
    EXPECT_EQ(item.v->string, nullptr);
}

// Each case tries to put a container into itself or below itself; the call must be refused
// and the tree must print and free exactly as before.
TEST(JSON, InsertingAnItemIntoItselfOrItsDescendantIsRefused) {
    // Already in compact form, so it is both the input and the expected output. It offers an
    // array, an object inside that array, an array below that, and an empty object beside it.
    const char *start = "{\"k\":[1,{\"deep\":[]}],\"m\":{}}";
    using Op = std::function<void(ZVK_JSONValue * root)>;
    // The helpers look their nodes up again on each call, because every case gets a new document
    // and pointers from the previous one are gone.
    auto k = [](ZVK_JSONValue *r) { return ZVK_JSONObjectGet(r, "k"); };
    auto deep = [&](ZVK_JSONValue *r) {
        return ZVK_JSONObjectGet(ZVK_JSONArrayGet(k(r), 1), "deep");
    };
    // Setting under a present key is listed apart from a new key: there the refusal has to come
    // before the old member is removed, or part of the tree would already be lost.
    struct Case {
        const char *name;
        Op op;
    } cases[] = {
        {"set self, key present", [](ZVK_JSONValue *r) { ZVK_JSONObjectSet(r, "k", r); }},
        {"set self, new key", [](ZVK_JSONValue *r) { ZVK_JSONObjectSet(r, "new", r); }},
        {"set root into child",
         [](ZVK_JSONValue *r) { ZVK_JSONObjectSet(ZVK_JSONObjectGet(r, "m"), "x", r); }},
        {"set parent into grandchild",
         [&](ZVK_JSONValue *r) { ZVK_JSONObjectSet(ZVK_JSONArrayGet(k(r), 1), "x", k(r)); }},
        {"insert self at 0", [&](ZVK_JSONValue *r) { ZVK_JSONArrayInsert(k(r), 0, k(r)); }},
        {"insert self in the middle",
         [&](ZVK_JSONValue *r) { ZVK_JSONArrayInsert(k(r), 1, k(r)); }},
        {"insert self past the end", [&](ZVK_JSONValue *r) { ZVK_JSONArrayInsert(k(r), 9, k(r)); }},
        {"insert root deep", [&](ZVK_JSONValue *r) { ZVK_JSONArrayInsert(deep(r), 0, r); }},
        {"append self", [&](ZVK_JSONValue *r) { ZVK_JSONArrayAppend(k(r), k(r)); }},
        {"append root deep", [&](ZVK_JSONValue *r) { ZVK_JSONArrayAppend(deep(r), r); }},
        {"append ancestor", [&](ZVK_JSONValue *r) { ZVK_JSONArrayAppend(deep(r), k(r)); }},
    };
    for (const Case &c : cases) {
        Doc d(start);
        ASSERT_NE(d.v, nullptr);
        c.op(d.v);
        // Printing a tree that contained itself would not end. The Doc is destroyed right after
        // this, so every case also checks that the tree can be freed.
        EXPECT_EQ(d.text(), start) << c.name;
    }
}

// The first two inserts turn [b,d] into [a,b,d] and then [a,b,c,d]. From there each item goes to
// the end, as 4 equals the length, 99 is beyond it and -1 names no position.
TEST(JSON, ArrayPositions) {
    Doc a("[\"b\",\"d\"]");
    ZVK_JSONArrayInsert(a.v, 0, ZVK_JSONCreateString("a"));
    ZVK_JSONArrayInsert(a.v, 2, ZVK_JSONCreateString("c"));
    ZVK_JSONArrayInsert(a.v, 4, ZVK_JSONCreateString("e"));  // one past the end
    ZVK_JSONArrayInsert(a.v, 99, ZVK_JSONCreateString("f")); // far past the end
    ZVK_JSONArrayInsert(a.v, -1, ZVK_JSONCreateString("g")); // finds nothing: appended
    ZVK_JSONArrayAppend(a.v, ZVK_JSONCreateString("h"));
    EXPECT_EQ(a.text(), "[\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\"]");

    EXPECT_TRUE(ZVK_JSONArrayHasIndex(a.v, 7));
    EXPECT_FALSE(ZVK_JSONArrayHasIndex(a.v, 8));
    EXPECT_FALSE(ZVK_JSONArrayHasIndex(a.v, -1));
    EXPECT_FALSE(ZVK_JSONArrayHasIndex(nullptr, 0));
    EXPECT_EQ(ZVK_JSONArrayGet(a.v, 8), nullptr);
    EXPECT_EQ(ZVK_JSONArrayGet(a.v, INT32_MIN), nullptr);

    // Eight elements have the positions 0 to 7, so deleting 8 or -1 changes nothing. Then "h" goes
    // and "i" takes the end, "a" goes and "z" takes the front, and "j" is appended, which checks
    // both ends of the list after a removal.
    ZVK_JSONArrayDelete(a.v, 8);
    ZVK_JSONArrayDelete(a.v, -1);
    ZVK_JSONArrayDelete(nullptr, 0);
    ZVK_JSONArrayDelete(a.v, 7); // the last, then append
    ZVK_JSONArrayAppend(a.v, ZVK_JSONCreateString("i"));
    ZVK_JSONArrayDelete(a.v, 0); // the first, then insert at 0 and append
    ZVK_JSONArrayInsert(a.v, 0, ZVK_JSONCreateString("z"));
    ZVK_JSONArrayAppend(a.v, ZVK_JSONCreateString("j"));
    EXPECT_EQ(a.text(), "[\"z\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"i\",\"j\"]");

    // Inserting at 0 into an empty array finds no element to go before and has to start the list;
    // the append then shows that the end is still known.
    Doc empty(ZVK_JSONCreateArray());
    ZVK_JSONArrayInsert(empty.v, 0, ZVK_JSONCreateInt(1));
    ZVK_JSONArrayInsert(empty.v, 0, ZVK_JSONCreateInt(0));
    ZVK_JSONArrayAppend(empty.v, ZVK_JSONCreateInt(2));
    EXPECT_EQ(empty.text(), "[0,1,2]");

    // Positions also work on objects; a string has no members.
    Doc o("{\"x\":1,\"y\":2}");
    EXPECT_STREQ(ZVK_JSONArrayGet(o.v, 1)->string, "y");
    ZVK_JSONArrayDelete(o.v, 0);
    EXPECT_EQ(o.text(), "{\"y\":2}");
    Doc s("\"text\"");
    EXPECT_EQ(ZVK_JSONArrayGet(s.v, 0), nullptr);
}

TEST(JSON, DuplicateIsADeepIndependentCopy) {
    const char *text = "{\"type\":\"offer\",\"to\":\"peer-7\",\"data\":{\"sdp\":\"v=0\\r\\n\","
                       "\"n\":[1,2.5,true,null]}}";
    Doc src(text);
    Doc copy(ZVK_JSONDuplicate(src.v));
    ASSERT_NE(copy.v, nullptr);
    EXPECT_NE(copy.v, src.v);
    EXPECT_EQ(copy.text(), text);
    // One change is below the root and one at the root, so a copy that shared nodes at either
    // level would print differently afterwards.
    ZVK_JSONObjectSet(ZVK_JSONObjectGet(src.v, "data"), "sdp", ZVK_JSONCreateString("changed"));
    ZVK_JSONObjectDelete(src.v, "to");
    EXPECT_EQ(copy.text(), text);
    // Compares addresses, not text: each tree must own its key, or freeing both would free it
    // twice.
    EXPECT_NE(ZVK_JSONObjectGet(copy.v, "type")->string, ZVK_JSONObjectGet(src.v, "type")->string);

    // Duplicating nothing gives a real JSON null item. IsNull is false for a null pointer, so the
    // check also proves that an item was made.
    Doc null_copy(ZVK_JSONDuplicate(nullptr));
    EXPECT_TRUE(ZVK_JSONIsNull(null_copy.v));
}

// Destroy takes the address of the handle so that it can clear it. A second call on the same
// handle then meets the null case tried first.
TEST(JSON, DestroyAcceptsNullAndClearsTheHandle) {
    ZVK_JSONDestroy(nullptr);
    ZVK_JSONValue *none = nullptr;
    ZVK_JSONDestroy(&none);
    ZVK_JSONValue *doc = ZVK_JSONParse("{\"a\":[1,{\"b\":\"c\"}]}");
    ZVK_JSONDestroy(&doc);
    EXPECT_EQ(doc, nullptr);
}

class JSONFileTest : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the template must be a writable
        // array and not a literal.
        char tmpl[] = "/tmp/vobrin-json-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char *name) const { return dir_ + "/" + name; }
    std::string dir_;
};

TEST_F(JSONFileTest, WriteThenReadRoundTrips) {
    Doc d("{\"name\":\"vobrin\",\"ports\":[30000,21000]}");
    std::string p = path("config.json");
    ASSERT_TRUE(ZVK_JSONWriteFile(p.c_str(), d.v));
    EXPECT_EQ(std::filesystem::file_size(p), d.text().size()); // no terminating NUL written
    Doc back(ZVK_JSONReadFile(p.c_str()));
    EXPECT_EQ(back.text(), d.text());

    // A null document is written as the text null and read back as a JSON null item, which differs
    // from the null pointer of a failed read.
    std::string n = path("null.json");
    ASSERT_TRUE(ZVK_JSONWriteFile(n.c_str(), nullptr));
    Doc null_back(ZVK_JSONReadFile(n.c_str()));
    EXPECT_TRUE(ZVK_JSONIsNull(null_back.v));
}

TEST_F(JSONFileTest, MissingEmptyOrBrokenFilesGiveNull) {
    LogCapture logs;
    EXPECT_EQ(ZVK_JSONReadFile(path("missing.json").c_str()), nullptr);
    std::string empty = path("empty.json");
    FILE *f = fopen(empty.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(ZVK_JSONReadFile(empty.c_str()), nullptr);
    std::string broken = path("broken.json");
    f = fopen(broken.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("{\"a\":", f);
    fclose(f);
    EXPECT_EQ(ZVK_JSONReadFile(broken.c_str()), nullptr);

    Doc d("[1]");
    // Missing parent directories are not created; the write just reports false.
    EXPECT_FALSE(ZVK_JSONWriteFile(path("no/such/dir/x.json").c_str(), d.v));
}

// The first call of each entry point, in a fresh process, installs the base allocator as
// cJSON's hooks: a refused allocation inside cJSON is then fatal like any other.
TEST(JSONDeathTest, CJSONAllocatesThroughTheBaseAllocator) {
    // In this style the child runs the test program again and passes over the earlier death tests.
    // Each case therefore starts in a process where no other JSON call has been made.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using Entry = void (*)();
    struct Case {
        const char *name;
        Entry first_call;
    } cases[] = {
        {"parse",
         [] {
             ZVK_JSONValue *v = ZVK_JSONParse("[1]");
             ZVK_JSONDestroy(&v);
         }},
        {"create object",
         [] {
             ZVK_JSONValue *v = ZVK_JSONCreateObject();
             ZVK_JSONDestroy(&v);
         }},
        {"create float",
         [] {
             ZVK_JSONValue *v = ZVK_JSONCreateFloat(1.5f);
             ZVK_JSONDestroy(&v);
         }},
        {"duplicate",
         [] {
             // Duplicates null on purpose: building a source item first would make another entry
             // point the first call.
             ZVK_JSONValue *v = ZVK_JSONDuplicate(nullptr);
             ZVK_JSONDestroy(&v);
         }},
    };
    // No allocator can serve SIZE_MAX / 2 bytes. With the hooks in place the request ends in the
    // fatal log line and status 1; without them cJSON_malloc would return null and the child would
    // leave with status 0, failing the case.
    for (const Case &c : cases) {
        EXPECT_EXIT(
            {
                LogToStderr();
                c.first_call();
                void *p = cJSON_malloc(SIZE_MAX / 2);
                fprintf(stderr, "cJSON_malloc returned %p\n", p);
                _exit(0);
            },
            testing::ExitedWithCode(1), "\\[ZVK_Alloc: 'calloc' failed with errno 12\\]")
            << c.name;
    }
}

} // namespace
