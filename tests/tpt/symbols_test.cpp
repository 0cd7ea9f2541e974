/*
 * Tests the symbol table that templates read: values are stored and found by path names such as
 * a.b.c or list[2], where an index may be an expression. set, get and getobjectforget return true
 * on failure, so EXPECT_FALSE around them means success. The last tests go below the names to the
 * Object values, which copies share through pointers.
 */
#include "tpt/symbols.h"
#include "tpt/symbols_impl.h"
#include "tpt/tptexception.h"

#include <gtest/gtest.h>

namespace {

// A failed lookup gets a text of its own, so that it cannot be mistaken for an empty value.
std::string valueOf(const TPT::Symbols& symbols, const std::string& name)
{
    std::string value;
    return symbols.get(name, value) ? "<unresolved>" : value;
}

TEST(SymbolsTest, Presets)
{
    TPT::Symbols presets(true);
    EXPECT_EQ("1.31", valueOf(presets, "template_version"));
    EXPECT_EQ("1.31", valueOf(presets, "VERSION"));
    EXPECT_EQ(valueOf(presets, "template_fullname"), valueOf(presets, "PML"));
    EXPECT_FALSE(TPT::Symbols(false).exists("VERSION"));
}

TEST(SymbolsTest, WriteAndReadResolution)
{
    TPT::Symbols symbols;
    EXPECT_FALSE(symbols.set("a", "x"));
    EXPECT_TRUE(symbols.set("a.b", "y")) << "a holds a scalar";
    // The scalar right above the last part stopped the write before; here it stands further up the
    // path and is replaced by a hash, so a loses its x.
    EXPECT_FALSE(symbols.set("a.b.c", "y"));
    EXPECT_TRUE(symbols.ishash("a"));
    EXPECT_TRUE(symbols.ishash("a.b"));
    EXPECT_EQ("y", valueOf(symbols, "a.b.c"));

    EXPECT_FALSE(symbols.set("list[2]", "z"));
    EXPECT_EQ(3u, symbols.size("list"));
    EXPECT_FALSE(symbols.exists("list[0]")) << "a slot without an object";
    EXPECT_EQ("z", valueOf(symbols, "list[2]"));
    EXPECT_TRUE(symbols.set("list[70000]", "z"));
    // This index does not fit into 32 bits and must be refused, not cut down to a smaller number.
    EXPECT_TRUE(symbols.set("list[99999999999]", "z"));
    std::vector<std::string> texts;
    EXPECT_FALSE(symbols.get("list", texts));
    // The size is 3 but there is one text: the two slots without an object are passed over.
    EXPECT_EQ(std::vector<std::string>{"z"}, texts);

    EXPECT_FALSE(symbols.set("rows", std::vector<std::string>{"r0", "r1", "r2"}));
    EXPECT_FALSE(symbols.set("x", 1));
    EXPECT_EQ("r1", valueOf(symbols, "rows[x]"));
    EXPECT_EQ("r2", valueOf(symbols, "rows[x + 1]"));
    EXPECT_EQ("<unresolved>", valueOf(symbols, "rows[3]"));
    EXPECT_EQ("<unresolved>", valueOf(symbols, "rows[-1]"));
    EXPECT_EQ("<unresolved>", valueOf(symbols, "rows[99999999999]"));
    EXPECT_EQ("<unresolved>", valueOf(symbols, "rows[1"));
    EXPECT_EQ("[ARRAY]", valueOf(symbols, "rows"));
    EXPECT_EQ("r1", valueOf(symbols, "${rows[1]}"));

    EXPECT_FALSE(symbols.set("col", "b"));
    EXPECT_EQ("y", valueOf(symbols, "a.${col}.c"));
    EXPECT_FALSE(symbols.set("dollar", "$x"));
    EXPECT_EQ("<unresolved>", valueOf(symbols, "a${dollar}")) << "an expansion that holds $ again";

    EXPECT_FALSE(symbols.set("list[0].x", "1"));
    EXPECT_FALSE(symbols.set("list[0].y", "2"));
    EXPECT_FALSE(symbols.exists("list[0].x")) << "writing through an element starts it afresh";
    EXPECT_EQ("2", valueOf(symbols, "list[0].y"));
}

TEST(SymbolsTest, UnsetEmptyAndKinds)
{
    TPT::Symbols symbols;
    symbols.set("h", std::map<std::string, std::string>{{"k", "v"}});
    EXPECT_FALSE(symbols.empty("h"));
    symbols.unset("h");
    // unset keeps the name and turns the hash into an empty scalar.
    EXPECT_TRUE(symbols.exists("h"));
    EXPECT_TRUE(symbols.empty("h"));
    EXPECT_TRUE(symbols.isscalar("h"));
    EXPECT_TRUE(symbols.empty("missing"));
    EXPECT_EQ("<unresolved>", valueOf(symbols, "missing"));
    symbols.push("list", "a");
    // A pushed vector becomes one element, an array of its own, so the size is 2 and not 3.
    symbols.push("list", std::vector<std::string>{"b", "c"});
    EXPECT_EQ(2u, symbols.size("list"));
    EXPECT_TRUE(symbols.isarray("list[1]"));
}

TEST(SymbolsTest, CopySharesValuesAndHashesSortByBytes)
{
    TPT::Symbols first;
    first.set("h", std::map<std::string, std::string>{{"a", "1"}, {"B", "2"}});
    TPT::Symbols second;
    second.copy(first);
    EXPECT_FALSE(second.set("h.a", "changed"));
    EXPECT_EQ("changed", valueOf(first, "h.a"));

    TPT::ObjectPtr hash;
    ASSERT_FALSE(first.impl().getobjectforget("h", first.impl().rootPtr(), hash));
    // B is byte 66 and a is byte 97, so the capital comes first.
    EXPECT_EQ("B", hash->hash().begin()->first);
}

TEST(SymbolsTest, ObjectKindsAndProgrammingErrors)
{
    EXPECT_THROW(TPT::Object(7), TPT::tptexception);
    TPT::Object object("text");
    EXPECT_THROW(object.token(), TPT::tptexception);
    // Indexing changes the kind to fit the key: a number turns the text into an array with slots
    // up to that index, and the string key further down turns the array into a hash.
    object[2] = std::string("x");
    EXPECT_EQ(TPT::Object::type_array, object.type());
    EXPECT_EQ(3u, object.array().size());
    EXPECT_EQ(TPT::Object::type_none, object[0].type()) << "new slots hold objects of kind none";
    object["key"] = std::string("v");
    EXPECT_TRUE(object.exists("key"));
    TPT::Object copy(object);
    copy["key"] = std::string("w");
    EXPECT_EQ("w", object["key"].scalar()) << "elements are shared";

    TPT::Symbols broken;
    broken.impl().root().settype(TPT::Object::type_scalar);
    TPT::Symbols other;
    try {
        other.copy(broken);
        FAIL() << "copied a non-hash table";
    } catch (const TPT::tptexception& e) {
        EXPECT_STREQ("Tried to copy non-hash symbols table", e.what());
    }
}

TEST(SymbolsTest, DeeplyNestedValuesAreReleasedWithoutRecursion)
{
    TPT::ObjectPtr value = std::make_shared<TPT::Object>(std::string("leaf"));
    for (int i = 0; i < 1000000; ++i)
        value = std::make_shared<TPT::Object>(TPT::Object::ArrayType{value});
    // The last reference goes here. If each array freed its element from within its own
    // destructor, a million nested calls would overflow the stack.
    value.reset();
}

} // namespace
