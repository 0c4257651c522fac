// A pull reply read into its delete and update lists, with nothing touched.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text.h"
#include "framework/configmanager/plugin_update_list.h"
#include "tests/support/plugin_records.h"

namespace {

namespace plugin = com::pluginsystem::plugin;
using boost::property_tree::ptree;
using qmd_test::config_reply;
using qmd_test::update_entry;

// Reads a reply that is expected to be good. A nonzero code is only recorded as a failure, so the
// lists come back in whatever state the parser left them and the caller's own checks still run.
plugin::PullLists parse(const ptree& reply) {
    plugin::PullLists lists;
    std::string error;
    EXPECT_EQ(plugin::parse_pull_reply(reply, "linux_plugin_config", &lists, &error), 0) << error;
    return lists;
}

plugin::UpdateOffer one_offer(const ptree& entry) {
    // The entry stands alone beside an empty delete list, so what the test sees in the offer comes
    // from this one entry.
    const plugin::PullLists lists = parse(config_reply("[]", {entry}));
    EXPECT_EQ(lists.offers.size(), 1u);
    // EXPECT_EQ does not leave the function, and front() on an empty vector is undefined. A
    // default offer keeps a failed parse an ordinary test failure instead of a crash.
    return lists.offers.empty() ? plugin::UpdateOffer() : lists.offers.front();
}

}  // namespace

// Calls the parser directly, not through parse(), because most of these replies must fail. A
// refusal is code 6 with an error text and lists that stay as the caller had them.
TEST(PullReplyTest, EveryMissingMemberOrUnreadableTextRefusesTheWholeReply) {
    // Eighty opening and eighty closing brackets are well-formed JSON, so the refusal of that case
    // comes from the depth and not from the syntax.
    const std::string deep = std::string(80, '[') + std::string(80, ']');
    struct Case {
        const char* name;
        std::string reply;
        bool accepted;
    };
    // The configuration is a JSON text held in a JSON string, hence the escaped quotes. The loop
    // reads the outer layer and parse_pull_reply the inner one. The first case is the control: it
    // shows that two empty lists are enough to be accepted.
    const Case cases[] = {
        {"both lists",
         R"({"errno":0,"data":{"group":{"linux_plugin_config":"{\"deletelist\":[],\"updatelist\":[]}"}}})", true},
        {"no data", R"({"errno":0})", false},
        {"no group", R"({"data":{}})", false},
        {"another system's member", R"({"data":{"group":{"win_plugin_config":"{}"}}})", false},
        {"inner text not JSON", R"({"data":{"group":{"linux_plugin_config":"{deletelist"}}})", false},
        {"no delete list", R"({"data":{"group":{"linux_plugin_config":"{\"updatelist\":[]}"}}})", false},
        {"no update list", R"({"data":{"group":{"linux_plugin_config":"{\"deletelist\":[]}"}}})", false},
        {"inner text nested too deep",
         R"({"data":{"group":{"linux_plugin_config":"{\"deletelist\":)" + deep + R"(,\"updatelist\":[]}"}}})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ptree reply;
        com::pluginsystem::base::read_json_text(c.reply, reply);
        plugin::PullLists lists;
        // A fresh PullLists is empty, so a parser that cleared its output before failing would go
        // unnoticed. The 99 makes that visible.
        lists.delete_ids.push_back(99);
        std::string error;
        EXPECT_EQ(plugin::parse_pull_reply(reply, "linux_plugin_config", &lists, &error), c.accepted ? 0 : 6);
        // The error text and the code have to agree: an accepted reply leaves the text empty and a
        // refused one fills it.
        EXPECT_EQ(error.empty(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(lists.delete_ids, std::vector<int>{99}) << "left as it was";
        }
    }
}

// A property tree keeps numbers and strings alike as text, so 7 and "8" take the same road, and
// "+9" becomes 9. What cannot be read is kept as text in a second list, in the order it came.
TEST(PullReplyTest, DeleteListTakesNumbersAndDecimalTextsOnly) {
    const plugin::PullLists lists = parse(config_reply(R"([7, "8", "+9", "x", "-", "", "99999999999", {"id":3}])", {}));
    EXPECT_EQ(lists.delete_ids, (std::vector<int>{7, 8, 9}));
    // 99999999999 is a decimal text but does not fit an int, whose largest value is 2147483647.
    // The last empty text stands for {"id":3}, since an object node has children but no text of
    // its own; the other one is the "" of the list.
    EXPECT_EQ(lists.invalid_delete_ids, (std::vector<std::string>{"x", "-", "", "99999999999", ""}));
}

// The two halves are judged together but each has its own rule. A backslash separates like a
// slash, and the dest may end without a separator. A segment that is empty, "." or ".." refuses
// the place, and so does a separator right after the symbol. The name must be one plain segment,
// so "sub/lib.so" fails although it does not climb. The symbol must be in the dest itself:
// "AppCache" and ":lib.so" are refused although joined they would look well formed.
TEST(PullReplyTest, FilePlacesStayBelowTheirSymbol) {
    const struct {
        const char* dest;
        const char* name;
        bool confined;
    } cases[] = {
        {"AppCache:plugins/", "lib.so", true},
        {"AppCache:plugins\\video\\", "lib.so", true},
        {"AppCache:", "lib.so", true},
        {"AppCache:plugins/sub/", "lib.so", true},
        {"AppCache:plugins", "lib.so", true},
        {"AppCache:plugins/", "sub/lib.so", false},
        {"AppCache:plugins/", "sub\\lib.so", false},
        {"AppCache:..", "lib.so", false},
        {"AppCache:plugins/..", "lib.so", false},
        {"AppCache:plugins\\..", "lib.so", false},
        {"AppCache:plugins/.", "lib.so", false},
        {"AppCache:plugins/", ".", false},
        {"AppCache:../", "lib.so", false},
        {"AppCache:plugins\\..\\..\\", "lib.so", false},
        {"AppCache:plugins/", "../lib.so", false},
        {"AppCache:plugins/", "..", false},
        {"AppCache:./", "lib.so", false},
        {"AppCache:a//", "lib.so", false},
        {"AppCache:/etc/", "lib.so", false},
        {"AppCache:\\etc\\", "lib.so", false},
        {"AppCache:plugins/", "", false},
        {"plugins/", "lib.so", false},
        {":plugins/", "lib.so", false},
        {"AppCache", ":lib.so", false},
    };
    // The cases carry no names, so the message prints both halves to tell which pair failed.
    for (const auto& c : cases)
        EXPECT_EQ(plugin::is_confined_symbolic_path(c.dest, c.name), c.confined) << c.dest << " + " << c.name;
}

// An offer carries its faults in separate fields, and several can be set at once. The test folds
// them into one mark by asking in the order of the walk and taking the first that applies.
TEST(PullReplyTest, EachEntryIsMarkedWhereTheManagersWalkStopsForIt) {
    // The order of the enumerators matters: the check on the record below uses mark >= Missing, so
    // the three marks that rule out a record must stay last.
    enum Mark { Fine, NoKeys, Empty, BadExt, EmptyPluginId, BadNumber, NoExclusive, Missing, EmptyRequired, BadRecord };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> changes;  // server key -> value ("<erase>" drops it)
        // The text handed to update_entry as extinfo, before the changes above are applied.
        std::string ext;
        Mark mark;
    };
    // A member without the braces around it, so that the cases can join it with different
    // neighbours into an extension info.
    const std::string files = R"("file_list":[{"dest":"AppCache:plugins/","name":"lib.so","md5":"m","entry":"1"}])";
    const std::string fine_ext = "{\"exclusive_ver\":\"\"," + files + "}";
    // "{" is not JSON and ends at BadExt, while "[1]" and "{}" can be read and get as far as the
    // missing exclusive_ver. The last case shows that an empty dest switches the place check off:
    // the climbing name "../x" beside it is accepted.
    const Case cases[] = {
        {"a usable entry", {}, fine_ext, Fine},
        {"no id", {{"id", "<erase>"}}, fine_ext, NoKeys},
        {"no extinfo", {{"extinfo", "<erase>"}}, "", NoKeys},
        {"empty version", {{"version", ""}}, fine_ext, Empty},
        {"extinfo not JSON", {}, "{", BadExt},
        {"extinfo an array", {}, "[1]", NoExclusive},
        {"extinfo an empty object", {}, "{}", NoExclusive},
        {"empty plugin_id", {}, "{\"plugin_id\":\"\",\"exclusive_ver\":\"\"," + files + "}", EmptyPluginId},
        {"version not a number", {{"version", "v2"}}, fine_ext, BadNumber},
        {"plugin_id not a number", {}, "{\"plugin_id\":\"p\",\"exclusive_ver\":\"\"," + files + "}", BadNumber},
        {"no exclusive_ver", {}, "{" + files + "}", NoExclusive},
        {"no mtime", {{"mtime", "<erase>"}}, fine_ext, Missing},
        {"empty filemd5", {{"filemd5", ""}}, fine_ext, EmptyRequired},
        {"empty starttime", {{"starttime", ""}}, fine_ext, BadRecord},
        {"filesize not a number", {{"filesize", "4k"}}, fine_ext, BadRecord},
        {"no file list", {}, R"({"exclusive_ver":""})", BadRecord},
        {"dest climbing with backslashes",
         {},
         R"({"exclusive_ver":"","file_list":[{"dest":"AppCache:plugins\\..\\..\\","name":"lib.so"}]})",
         BadRecord},
        {"name climbing",
         {},
         R"({"exclusive_ver":"","file_list":[{"dest":"AppCache:p/","name":"../../x.so"}]})",
         BadRecord},
        {"absolute dest",
         {},
         R"({"exclusive_ver":"","file_list":[{"dest":"AppCache:/etc/","name":"x.so"}]})",
         BadRecord},
        {"empty dest is not looked at", {}, R"({"exclusive_ver":"","file_list":[{"dest":"","name":"../x"}]})", Fine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ptree entry = update_entry(1000, 5, c.ext);
        // put() replaces the value the helper gave the key instead of adding a second one. Erasing
        // and setting to empty are kept apart because they lead to different marks: without a
        // version the entry has no keys, with an empty one it has empty values.
        for (const auto& [key, value] : c.changes) {
            if (value == "<erase>")
                entry.erase(key);
            else
                entry.put(key, value);
        }
        const plugin::UpdateOffer offer = one_offer(entry);
        // The order of the questions decides the result. For "{}" both exclusive_ver and the file
        // list are absent; since has_exclusive_ver is asked before record_error, the mark is
        // NoExclusive and not BadRecord.
        Mark mark = Fine;
        if (!offer.has_keys)
            mark = NoKeys;
        else if (offer.empty_values)
            mark = Empty;
        else if (!offer.ext_error.empty())
            mark = BadExt;
        else if (offer.plugin_id_empty)
            mark = EmptyPluginId;
        else if (!offer.number_error.empty())
            mark = BadNumber;
        else if (!offer.has_exclusive_ver)
            mark = NoExclusive;
        else if (!offer.missing_key.empty())
            mark = Missing;
        else if (!offer.empty_key.empty())
            mark = EmptyRequired;
        else if (!offer.record_error.empty())
            mark = BadRecord;
        EXPECT_EQ(mark, c.mark);
        // The record is built apart from the first look's marks.
        if (mark == Fine) {
            EXPECT_FALSE(offer.record.empty());
        }
        // Missing, EmptyRequired and BadRecord are faults met while the record is put together, so
        // no half-built record may be left. For the earlier marks nothing is demanded of the
        // record.
        if (mark >= Missing) {
            EXPECT_TRUE(offer.record.empty());
        }
    }
}

// The entry says 1000 and its extension info says 1004; the offer and the record both take 1004.
TEST(PullReplyTest, AnOfferBecomesARecordWithTheTwentyKeysInOrder) {
    const std::string ext = R"({"plugin_id":"1004","exclusive_ver":"","psign":"sig","file_list":[]})";
    ptree entry = update_entry(1000, 5, ext);
    // A sign in front of a number is allowed. The value is parsed and written back, so "+6" is
    // stored as "6" further down, and a start time of -1 stays "-1".
    entry.put("version", "+6");
    entry.put("starttime", "-1");
    const plugin::UpdateOffer offer = one_offer(entry);
    EXPECT_EQ(offer.id, 1004);
    EXPECT_EQ(offer.version, 6);
    EXPECT_EQ(offer.psign, "sig");
    EXPECT_EQ(offer.package_md5, entry.get<std::string>("filemd5"));
    EXPECT_EQ(offer.package_size, 4096);
    std::vector<std::string> keys;
    // A property tree keeps its children in the order they were added, duplicates included, so
    // this walk shows a moved, repeated or missing key.
    for (const auto& child : offer.record) keys.push_back(child.first);
    // The vectors are compared element by element, so a key added to the record or moved within it
    // has to be changed here too.
    const std::vector<std::string> expected = {"id",
                                               "state",
                                               "type",
                                               "ver",
                                               "crash_count",
                                               "start_time",
                                               "end_time",
                                               "mtime",
                                               "size",
                                               "md5",
                                               "sys_version_list",
                                               "app_version_list",
                                               "down_url",
                                               "tag",
                                               "info",
                                               "ext_info",
                                               "app_version_max",
                                               "app_version_min",
                                               "sys_version_max",
                                               "sys_version_min"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(offer.record.get<std::string>("id"), "1004");
    EXPECT_EQ(offer.record.get<std::string>("ver"), "6");
    EXPECT_EQ(offer.record.get<std::string>("start_time"), "-1");
    EXPECT_EQ(offer.record.get<std::string>("crash_count"), "0");
    // The extension info goes into the record as the text that came, not as a tree written out
    // again, which could differ in spacing or escapes.
    EXPECT_EQ(offer.record.get<std::string>("ext_info"), ext);
    EXPECT_EQ(offer.record.get<std::string>("down_url"), entry.get<std::string>("downloadurl"));
}

namespace {

// An extension info that would be accepted, padded to about |values| values.
std::string padded_ext(size_t values) {
    // With exclusive_ver and a file list present, the number of values is the one thing that can
    // make this text unreadable. One 0 is already in place, so the loop starts at 1 and "pad" ends
    // up with |values| zeros; the other members come on top.
    std::string ext = R"({"exclusive_ver":"","file_list":[],"pad":[0)";
    for (size_t i = 1; i < values; ++i) ext += ",0";
    return ext + "]}";
}

ptree padding(size_t values) {
    ptree list;
    // Children with an empty key are how a property tree holds the elements of a JSON array.
    for (size_t i = 0; i < values; ++i) list.push_back({"", ptree("0")});
    return list;
}

}  // namespace

// The reply, its configuration text and every extension info in it draw on
// one bound of values, whichever of them holds the values: an extension info
// over what is left is unreadable, as one that is not JSON is.
TEST(PullReplyTest, OneValueBoundCoversTheReplyAndEveryTextInIt) {
    // Taken from the reader, so the padded cases follow the bound when it changes. The fixed
    // counts do not: they need a bound that 40 000 values fit into and twice as many do not.
    constexpr size_t kBound = com::pluginsystem::base::kMaxJsonNodes;
    struct Case {
        const char* name;
        size_t reply_pad;   // values beside the configuration text
        size_t config_pad;  // values of the configuration text beside its lists
        // One offer for each element, with that many values of padding in its extension info.
        std::vector<size_t> exts;
        // Runs parallel to exts and is read with the same index, so both need the same length.
        std::vector<bool> readable;
    };
    // Of twelve texts with 40 000 values the first is read and leaves too little for the others. A
    // refused text does not use up what is left: with under 10 000 values remaining, the one of 20
    // 000 is refused and the one of 5 000 after it still fits.
    const Case cases[] = {
        {"one extension info of 40 000 values", 0, 0, {40000}, {true}},
        {"twelve of 40 000 values each",
         0,
         0,
         std::vector<size_t>(12, 40000),
         {true, false, false, false, false, false, false, false, false, false, false, false}},
        {"two that fit together", 0, 0, {20000, 20000}, {true, true}},
        {"one as large as the bound", 0, 0, {kBound}, {false}},
        {"the reply's own values first", kBound - 10000, 0, {20000, 5000}, {false, true}},
        {"the configuration text's own values first", 0, kBound - 10000, {20000, 5000}, {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ptree> entries;
        for (const size_t values : c.exts) entries.push_back(update_entry(1000, 5, padded_ext(values)));
        ptree reply = config_reply("[]", entries);
        // The configuration is a string within the reply, so it has to be read out, extended and
        // written back as text. Padding the reply's tree would charge the values to the wrong
        // layer.
        if (c.config_pad) {
            ptree config;
            com::pluginsystem::base::read_json_text(reply.get<std::string>("data.group.linux_plugin_config"), config);
            config.add_child("pad", padding(c.config_pad));
            reply.put("data.group.linux_plugin_config", qmd_test::ext_info_text(config));
        }
        if (c.reply_pad) reply.add_child("pad", padding(c.reply_pad));
        // parse() expects code 0, so this also shows that an extension info over the bound spoils
        // its own offer and not the reply.
        const plugin::PullLists lists = parse(reply);
        // An assertion, because the loop below indexes the offers by the position of the case's
        // entries.
        ASSERT_EQ(lists.offers.size(), c.exts.size());
        for (size_t i = 0; i < c.exts.size(); ++i) {
            EXPECT_EQ(lists.offers[i].ext_error.empty(), c.readable[i]) << "entry " << i;
            if (!c.readable[i]) {
                // The word in the error tells a text refused for its size from one refused for its
                // syntax.
                EXPECT_NE(lists.offers[i].ext_error.find("values"), std::string::npos) << lists.offers[i].ext_error;
                EXPECT_TRUE(lists.offers[i].ext.empty()) << "nothing of it is kept";
            }
        }
    }
}
