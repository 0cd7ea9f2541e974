// The query model: XML documents to RPC interfaces or refusals, the type and
// representation names, and the per-thread routing of XML messages.
#include "app/client/impl/uzarvo/query_model.h"

#include "util/event.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

// Keeps the reported messages in order of arrival, so that tests can check their number and text.
// One message is enough to make ok() false until reset().
class CollectingHandler : public ZarvoXmlErrorHandler
{
public:
    bool ok() const override { return messages.empty(); }
    void reset() override { messages.clear(); }
    void report(std::string message) override { messages.push_back(std::move(message)); }
    std::vector<std::string> messages;
};

// Writes a container as bracketed entries and calls itself for lists, so an empty list named l
// reads [l:list[] ]. The space after each entry is part of the expected texts.
void summarize(std::ostream& os, const ParameterContainer& container)
{
    os << "[";
    for (const auto& p : container.parameters_) {
        os << p->name_ << ":" << parameterTypeToString(p->type_);
        // Only hex is marked; a plain representation leaves no trace in the text.
        if (p->representation_ == PR_HEX)
            os << "/hex";
        // An empty default looks the same as none, so the summaries cannot tell the two apart.
        if (!p->default_.empty())
            os << "=" << p->default_;
        // Only entries with a member container recurse; for the others the pointer is null and
        // must not be followed.
        if (p->members_)
            summarize(os, *p->members_);
        os << " ";
    }
    os << "]";
}

// One line per query: name, id, template, description, json flag, parameters.
std::string summary(const std::string& xml)
{
    // Runs without an error handler, which shows that malformed XML is refused with an event code
    // even when nobody collects the messages.
    int event = 0;
    QueryModelFactory factory(nullptr, xml);
    RpcInterfacePtr result = factory.findAll(event);
    // A null result means that the whole document was refused: one bad query leaves no partial
    // interface.
    if (!result)
        return "refused " + std::to_string(event);
    std::ostringstream os;
    for (const auto& [name, q] : *result) {
        // Prints the id twice, from the query and from its request model, because the two must
        // agree: id -1 shows as 4294967295 in both places.
        os << name << " #" << q->id_ << " " << q->template_ << " '" << q->description_ << "'"
           << (q->response_->json_ ? " json " : " tpt ") << q->request_->id_;
        summarize(os, *q->request_);
        summarize(os, *q->response_);
        os << "\n";
    }
    return os.str();
}

std::string doc(const std::string& queries)
{
    return "<uzarvo_queries>" + queries + "</uzarvo_queries>";
}

// The attributes are inserted as they stand, quotes included. The response has no format, so these
// queries summarize as tpt, and the cases about JSON spell out their own element.
std::string query(const std::string& attributes, const std::string& response)
{
    return "<query " + attributes + "><request/><response>" + response + "</response></query>";
}

std::string withResponse(const std::string& response)
{
    return doc(query("name='q' id='1'", response));
}

// Wraps one parameter in the given number of lists. The innermost parameter makes sure that the
// whole depth has to be walked.
std::string nested(int depth)
{
    std::string xml;
    for (int i = 0; i < depth; ++i)
        xml += "<list name='l'>";
    xml += "<parameter name='p' type='uint8'/>";
    for (int i = 0; i < depth; ++i)
        xml += "</list>";
    return withResponse(xml);
}

// The one text for all refusals in the table, so a row shows that a document is refused but not by
// which rule. The number is that of Event::QUERY_MODEL_PARSE_ERROR, which the handler test checks
// by name with the same malformed document.
const std::string refused = "refused 2000023";
const std::string example =
    "<uzarvo_queries><query name='my_wind_speed.json' id='2'><request></request><response "
    "format='json'><parameter name='speed' type='uint32'/></response></query></uzarvo_queries>";

TEST(QueryModelFactory, DocumentsGiveInterfacesOrRefusals)
{
    // Shows the fallbacks: without attributes for them, the template is the name plus .tpt and the
    // description is the name itself.
    const std::string oneByte = "q #1 q.tpt 'q' tpt 1[][p:uint8 ]\n";
    // An id is a decimal number with an optional sign that has to fit 32 bits: -1 wraps to
    // 4294967295, while 4294967296, hex digits and a leading blank are refused. The format only
    // has to contain json in lower case, so application/json counts and JSON does not. Of two
    // queries with the same name the later one stays. The root element may sit inside another one
    // but not follow it.
    struct Case
    {
        const char* name;
        std::string xml;
        std::string expected;
    } cases[] = {
        {"example", example,
         "my_wind_speed.json #2 my_wind_speed.json.tpt 'my_wind_speed.json' json 2[][speed:uint32 ]\n"},
        {"declaration first", "<?xml version='1.0'?>\n" + example, summary(example)},
        {"root wrapped in another element", "<x>" + example + "</x>", summary(example)},
        {"root after another element", "<x/>" + example, refused},
        {"only the root", "<uzarvo_queries></uzarvo_queries>", refused},
        {"no root", "<other><query name='q' id='1'><request/><response/></query></other>", refused},
        {"empty text", "", refused},
        {"malformed", "<uzarvo_queries><query></uzarvo_queries>", refused},
        {"id minus one", doc(query("name='q' id='-1'", "")), "q #4294967295 q.tpt 'q' tpt 4294967295[][]\n"},
        {"id plus", doc(query("name='q' id='+7'", "")), "q #7 q.tpt 'q' tpt 7[][]\n"},
        {"id too big", doc(query("name='q' id='4294967296'", "")), refused},
        {"id hex", doc(query("name='q' id='0x10'", "")), refused},
        {"id blank", doc(query("name='q' id=' 1'", "")), refused},
        {"id empty", doc(query("name='q' id=''", "")), refused},
        {"id sign only", doc(query("name='q' id='-'", "")), refused},
        {"id missing", doc(query("name='q'", "")), refused},
        {"name missing", doc(query("id='1'", "")), refused},
        {"template and description", doc(query("name='q' id='1' template='t' description='d'", "")),
         "q #1 t 'd' tpt 1[][]\n"},
        {"json in media type",
         doc("<query name='q' id='1'><request/><response format='application/json'/></query>"),
         "q #1 q.tpt 'q' json 1[][]\n"},
        {"upper-case JSON", doc("<query name='q' id='1'><request/><response format='JSON'/></query>"),
         "q #1 q.tpt 'q' tpt 1[][]\n"},
        {"no request", doc("<query name='q' id='1'><response/></query>"), refused},
        {"no response", doc("<query name='q' id='1'><request/></query>"), refused},
        {"hex", withResponse("<parameter name='p' type='raw' representation='hex'/>"),
         "q #1 q.tpt 'q' tpt 1[][p:raw/hex ]\n"},
        {"HEX", withResponse("<parameter name='p' type='raw' representation='HEX'/>"), refused},
        {"empty representation", withResponse("<parameter name='p' type='raw' representation=''/>"),
         refused},
        {"Uint8", withResponse("<parameter name='p' type='Uint8'/>"), refused},
        {"uint8", withResponse("<parameter name='p' type='uint8'/>"), oneByte},
        {"empty type", withResponse("<parameter name='p' type=''/>"), refused},
        {"no type", withResponse("<parameter name='p'/>"), refused},
        {"no parameter name", withResponse("<parameter type='uint8'/>"), refused},
        {"no list name", withResponse("<list/>"), refused},
        {"type list on a parameter", withResponse("<parameter name='p' type='list'/>"), refused},
        {"bad parameter inside a list",
         withResponse("<list name='l'><parameter name='p' type='uint9'/></list>"), refused},
        {"empty list", withResponse("<list name='l'/>"), "q #1 q.tpt 'q' tpt 1[][l:list[] ]\n"},
        {"default", withResponse("<parameter name='p' type='uint8' default='5'/>"),
         "q #1 q.tpt 'q' tpt 1[][p:uint8=5 ]\n"},
        {"duplicate names",
         doc(query("name='q' id='1'", "") + query("name='q' id='2'", "")), "q #2 q.tpt 'q' tpt 2[][]\n"},
        {"other nodes skipped",
         doc("text<note/><query name='q' id='1'><!-- c --><request>x</request><note/><response>"
             "<note/> t <parameter name='a' type='uint8'/><!-- c --><parameter name='b' "
             "type='int16'/></response></query><note/>"),
         "q #1 q.tpt 'q' tpt 1[][a:uint8 b:int16 ]\n"},
        {"nesting at the bound", nested(QueryModelFactory::maxListDepth),
         summary(nested(QueryModelFactory::maxListDepth))},
        {"nesting beyond the bound", nested(QueryModelFactory::maxListDepth + 1), refused},
        {"very deep nesting", nested(5000), refused},
    };
    for (const auto& c : cases)
        EXPECT_EQ(summary(c.xml), c.expected) << c.name;
    // The row at the bound compares summary() with itself and would pass even if both sides were
    // refused. This check makes sure that the deepest allowed nesting is really accepted.
    EXPECT_NE(summary(nested(QueryModelFactory::maxListDepth)), refused);
}

TEST(QueryModelFactory, MalformedXmlReachesTheHandlerOfTheParse)
{
    CollectingHandler handler;
    int event = 0;
    QueryModelFactory factory(&handler, "<uzarvo_queries><query></uzarvo_queries>");
    EXPECT_EQ(factory.findAll(event), nullptr);
    EXPECT_EQ(event, Event::QUERY_MODEL_PARSE_ERROR);
    // ASSERT, because the next line reads messages[0], which does not exist when nothing was
    // reported.
    ASSERT_FALSE(handler.ok());
    EXPECT_NE(handler.messages[0].find("Mismatched close tag"), std::string::npos)
        << handler.messages[0];

    // Clears the first parse's messages so that ok() speaks for the second parse alone.
    handler.reset();
    QueryModelFactory good(&handler, example);
    EXPECT_NE(good.findAll(event), nullptr);
    EXPECT_TRUE(handler.ok());
    // The factory is still alive here, so the handler has to be detached once the parse is over,
    // not when the factory is destroyed. A message from outside a parse must not reach it.
    xmlErrorCallback("after the parse");
    EXPECT_TRUE(handler.ok());
}

TEST(QueryModelFactory, ParsesOnSeveralThreadsKeepTheirMessagesApart)
{
    constexpr int threadCount = 4;
    constexpr int rounds = 50;
    // Sized before the threads start and not changed afterwards, so the references they use stay
    // valid. Each thread writes only to its own element, and no lock is needed.
    std::vector<CollectingHandler> handlers(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // The index is captured by value because the loop goes on changing t while the thread
        // runs. The handlers can be captured by reference since the threads are joined before the
        // vector goes away.
        threads.emplace_back([&handlers, t] {
            const std::string tag = "t" + std::to_string(t);
            for (int i = 0; i < rounds; ++i) {
                int event = 0;
                // The mismatched closing tag causes one message that quotes the opening tag, for
                // example t2, and so reveals which thread it belongs to.
                QueryModelFactory(&handlers[t], "<" + tag + "></x>").findAll(event);
            }
        });
    }
    // The messages may be read only after the join; before it the threads could still be adding to
    // them.
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < threadCount; ++t) {
        // An exact count catches a message that was lost as well as one that reached another
        // thread's handler.
        ASSERT_EQ(handlers[t].messages.size(), size_t(rounds));
        // The search is for a substring, which is unambiguous only while the indexes have one
        // digit: t1 would also be found in t10.
        for (const auto& message : handlers[t].messages)
            EXPECT_NE(message.find("t" + std::to_string(t)), std::string::npos) << message;
    }
}

TEST(ParameterNames, TypesAndRepresentations)
{
    // The position in this array is the numeric value of the type, which the loop checks. Code
    // that casts a number to parameter_type_t, like the random models of the wire test, depends on
    // this order.
    const char* names[] = {"uint8", "uint16", "uint32", "int8",  "int16",
                           "int32", "float",  "double", "raw",   "list"};
    for (int i = 0; i < 10; ++i) {
        parameter_type_t type = PT_RAW;
        EXPECT_TRUE(parseParameterType(type, names[i]));
        EXPECT_EQ(type, i);
        EXPECT_EQ(parameterTypeToString(type), names[i]);
    }
    // A refused name must leave the output as it was, so the variable starts with a known value
    // that is checked after both failures.
    parameter_type_t type = PT_INT8;
    EXPECT_FALSE(parseParameterType(type, "UINT8"));
    EXPECT_FALSE(parseParameterType(type, ""));
    EXPECT_EQ(type, PT_INT8);

    parameter_representation_t representation = PR_PLAIN;
    // Names are case-sensitive, and a failure leaves the earlier value alone here too.
    EXPECT_FALSE(parseParameterRepresentation(representation, "Hex"));
    EXPECT_EQ(representation, PR_PLAIN);
    EXPECT_TRUE(parseParameterRepresentation(representation, "hex"));
    EXPECT_EQ(representation, PR_HEX);
}

// The number 10 is one past list, the last type. EXPECT_EXIT runs the call in a child process, so
// the exit does not end the test run. GoogleTest runs suites whose names end in DeathTest first,
// here ahead of the test that starts threads.
TEST(ParameterNamesDeathTest, UnknownTypeNumberEndsTheProcess)
{
    EXPECT_EXIT(parameterTypeToString(static_cast<parameter_type_t>(10)),
                ::testing::ExitedWithCode(1), "");
}

} // namespace
} // namespace zarvo
