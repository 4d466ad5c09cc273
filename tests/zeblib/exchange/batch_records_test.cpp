/*
 * Checks the conversion between the control system's ini sections and typed batch records, in both
 * directions. On the way in, keys such as Aggregate1_Weight are split by material prefix, the
 * texts are retyped by a prototype, and Date and Time become a timestamp; on the way out the
 * prefixes are put back from the _k_orig tag that reading left in each material. The helper steps
 * are tested first, then the readers and writers built on them. Text is UTF-8 in records and
 * Windows-1250 in files, so several tests compare raw bytes.
 */
#include "zeblib/exchange/batch_records.h"

#include <gtest/gtest.h>

#include <cmath>

#include "temp_dir.h"
#include "zeblib/config/config_error.h"
#include "zeblib/config/zebconfigparser.h"
#include "zeblib/value/text.h"

namespace zeb {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// INI text given in UTF-8, as the control system's Windows-1250 bytes.
std::string cp1250(const std::string& utf8) {
  size_t bad = 0;
  // value() throws when the conversion yields nothing, so a test text that Windows-1250 cannot
  // hold ends the test here instead of reaching the parser damaged. The count in bad is not looked
  // at.
  return convert_encoding(utf8, "UTF-8", "cp1250", &bad).value();
}

// The parser is given Windows-1250 bytes, as it would find them in a file, and hands out UTF-8.
// The name test.ini is what later shows up as the file in a BadValueError.
ZebConfigParser ini_of(const std::string& utf8) {
  ZebConfigParser ini;
  ini.read_string(cp1250(utf8), "test.ini");
  return ini;
}

// Returns a reference into the record, so a temporary record may be passed only where the result
// is used up within the same full expression, as inside one EXPECT_EQ.
const Value& field(const Value& record, std::string_view name) { return record.as_map().at(name); }

// The position is 100 times the place of the word plus the number, so Water99 is at 4 * 100 + 99 =
// 499. Index 10 tells number order from text order, which would put Aggregate10 right after
// Aggregate1. The words are not alphabetical either: Aggregate comes before Addition.
TEST(MaterialPrefixes, FiveHundredInWordThenNumberOrder) {
  const auto& p = material_prefixes();
  ASSERT_EQ(p.size(), 500u);
  EXPECT_EQ(p[0], "Aggregate0");
  EXPECT_EQ(p[10], "Aggregate10");
  EXPECT_EQ(p[100], "Addition0");
  EXPECT_EQ(p[200], "Admixture0");
  EXPECT_EQ(p[300], "Cement0");
  EXPECT_EQ(p[499], "Water99");
}

TEST(DeprefixDict, MaterialKeysNeverConfused) {
  struct Case {
    const char* key;
    const char* prefix;  // nullptr: stays a record field
    const char* entry_field;
  };
  // A key belongs to a material only if one of the five words, a number from 0 to 99 without a
  // leading zero, and an underscore follow each other directly. Aggregate10_Weight therefore
  // cannot be taken for Aggregate1, and Aggregate100_Weight fits no prefix. Only the first
  // underscore splits, so Water99_Long_Name keeps Long_Name as its field. Case counts.
  const Case cases[] = {
      {"Aggregate1_Weight", "Aggregate1", "Weight"},
      {"Aggregate10_Weight", "Aggregate10", "Weight"},
      {"Aggregate0_Bin", "Aggregate0", "Bin"},
      {"Water99_Long_Name", "Water99", "Long_Name"},
      {"Addition3_Delay", "Addition3", "Delay"},
      {"Aggregate01_Weight", nullptr, nullptr},
      {"Aggregate100_Weight", nullptr, nullptr},
      {"Aggregate1Weight", nullptr, nullptr},
      {"Water_Corection", nullptr, nullptr},
      {"Water_Temperature", nullptr, nullptr},
      {"aggregate1_Weight", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // With a single key in the input, exactly one of the two outputs may be filled. Each branch
    // checks both, so a key that was copied instead of moved is caught.
    Deprefixed d = deprefix_dict(Map{{c.key, "v"}});
    if (!c.prefix) {
      EXPECT_TRUE(d.materials.empty()) << c.key;
      EXPECT_TRUE(d.fields.contains(c.key)) << c.key;
      continue;
    }
    ASSERT_EQ(d.materials.size(), 1u) << c.key;
    EXPECT_EQ(d.materials[0].first, c.prefix) << c.key;
    EXPECT_TRUE(d.materials[0].second.contains(c.entry_field)) << c.key;
    EXPECT_TRUE(d.fields.empty()) << c.key;
  }
}

// The prototype entry of the same name decides the target type, and a field it does not name stays
// text. An empty text becomes null in every case, named or not.
TEST(RetypeDict, ByPrototypeWithDecimalComma) {
  struct Case {
    const char* name;
    const char* field;
    Value in;
    Value want;  // ignored when the case expects an error
    bool error;
  };
  // Real fields take a comma or a point, so "1,5" gives 1.5, but a second comma is an error. Whole
  // fields allow surrounding blanks and a sign yet refuse "2.0". Text fields are not read as
  // numbers, which keeps the zeros of "007".
  const Case cases[] = {
      {"whole", "ID", "12", 12, false},
      {"whole with blanks and sign", "ID", " -3 ", -3, false},
      {"whole from a decimal", "ID", "2.0", {}, true},
      {"whole from text", "ID", "x", {}, true},
      {"real with decimal comma", "Weight", "1,5", 1.5, false},
      {"real with point", "Weight", "1.5", 1.5, false},
      {"real whole", "Weight", "2", 2.0, false},
      {"real with two commas", "Weight", "1,5,0", {}, true},
      {"empty real", "Weight", "", Value(), false},
      {"empty text", "Name", "", Value(), false},
      {"text kept", "Name", "007", "007", false},
      {"unnamed field kept", "Extra", "1,5", "1,5", false},
      {"unnamed empty field", "Extra", "", Value(), false},
  };
  for (const Case& c : cases) {
    Map in{{c.field, c.in}};
    if (c.error) {
      EXPECT_THROW(retype_dict(in, kRecipeMaterialPrototype), RecordValueError) << c.name;
      continue;
    }
    Value got = retype_dict(in, kRecipeMaterialPrototype).at(c.field);
    EXPECT_EQ(got, c.want) << c.name;
    // The kind is compared separately so that a whole 2 cannot pass for the expected real 2.0,
    // whatever Value's equality makes of the two.
    EXPECT_EQ(got.kind(), c.want.kind()) << c.name;
  }
}

// The file gives Aggregate10, Cement1, Aggregate1, and the list must come out as Aggregate1,
// Aggregate10, Cement1, in the order of material_prefixes. Each entry is tagged with its prefix in
// _k_orig and the bare word in _type.
TEST(RecipeFromIni, MaterialsInPrefixOrderRetypedAndTagged) {
  ZebConfigParser ini = ini_of(
      "[Recipe]\nID=7\nName=C 25/30 Příliš žluťoučký\nAggregate10_Weight=300\n"
      "Cement1_Weight=320,5\nAggregate1_Weight=1,5\nAggregate1_Name=Štěrk 0/4\n"
      "Aggregate1_Bin=2\nWarm_Water=\nMixing_Duration=30\n");
  Value r = recipe_from_ini(ini);
  EXPECT_EQ(field(r, "ID"), Value(7));
  EXPECT_EQ(field(r, "Name"), Value("C 25/30 Příliš žluťoučký"));
  EXPECT_EQ(field(r, "Warm_Water"), Value());
  // The text is "30", so a real here shows that the prototype chose the kind and not the look of
  // the number.
  EXPECT_TRUE(field(r, "Mixing_Duration").is_real());
  const List& m = field(r, "materials").as_list();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], Value(Map{{"Weight", 1.5},
                            {"Name", "Štěrk 0/4"},
                            {"Bin", 2},
                            {"_k_orig", "Aggregate1"},
                            {"_type", "Aggregate"}}));
  EXPECT_EQ(field(m[1], "_k_orig"), Value("Aggregate10"));
  EXPECT_EQ(field(m[1], "Weight"), Value(300.0));
  EXPECT_EQ(field(m[2], "_type"), Value("Cement"));
  EXPECT_EQ(field(m[2], "Weight"), Value(320.5));
  EXPECT_FALSE(r.as_map().contains("t")) << "recipes carry no time";
}

// The result is seconds since the Unix epoch, stored as a real. For 15.07.2023 8:05 the Prague
// offset is +02:00, so the time is 06:05 UTC, which is 1689401100; in January the offset is
// +01:00.
TEST(AddTimestamp, PragueLocalTimeWithDaylightSaving) {
  struct Case {
    const char* name;
    const char* date;
    const char* time;
    double want;  // NaN: the text does not match
  };
  const double kBad = std::nan("");
  // The two autumn rows show one hour apart on the clock but differ by 7200 seconds, because the
  // repeated hour lies between them. Accepted times have a one- or two-digit hour, two-digit
  // minutes and optionally two-digit seconds. Dates need two-digit days and must exist in the
  // calendar.
  const Case cases[] = {
      {"summer, one-digit hour (4 chars)", "15.07.2023", "8:05", 1689401100},
      {"summer, 5 chars", "15.07.2023", "08:05", 1689401100},
      {"winter, with seconds (8 chars)", "15.01.2023", "08:05:30", 1673766330},
      {"winter, one-digit hour with seconds", "15.01.2023", "8:05:30", 1673766330},
      // 02:30 on 29 Oct 2023 happens twice; the first one (summer time, +02:00) is taken.
      {"autumn hour that occurs twice", "29.10.2023", "2:30", 1698539400},
      {"just after the autumn change", "29.10.2023", "3:30", 1698546600},
      // 02:30 on 26 Mar 2023 never happens; it is read with the winter offset (+01:00).
      {"skipped spring hour", "26.03.2023", "2:30", 1679794200},
      {"ISO date", "2023-07-15", "8:05", kBad},
      {"one-digit minutes", "15.07.2023", "8:5", kBad},
      {"six characters", "15.07.2023", "8:05:3", kBad},
      {"no such day", "31.02.2023", "8:05", kBad},
      {"hour 24", "15.07.2023", "24:00", kBad},
      {"one-digit day", "5.07.2023", "8:05", kBad},
  };
  for (const Case& c : cases) {
    Map d{{"Date", c.date}, {"Time", c.time}};
    // NaN is not equal even to itself, so the marker has to be tested with isnan and never with a
    // comparison.
    if (std::isnan(c.want)) {
      EXPECT_THROW(add_timestamp(d), RecordValueError) << c.name;
      continue;
    }
    add_timestamp(d);
    EXPECT_EQ(d.at("t"), Value(c.want)) << c.name;
    EXPECT_TRUE(d.at("t").is_real()) << c.name;
  }
  Map no_time{{"Date", "15.07.2023"}};
  add_timestamp(no_time);
  EXPECT_EQ(no_time.at("t"), Value()) << "missing Time gives a null time";
}

// A Time key that is present but empty is an error, whereas add_timestamp gives a null time when
// the key is absent. The reader reports the failure as a BadValueError that carries the file and
// section, so a user can find the record.
TEST(Readers, EmptyTimeCannotBeTimestamped) {
  ZebConfigParser ini = ini_of("[Order]\nID=1\nDate=15.07.2023\nTime=\n");
  try {
    order_from_ini(ini);
    ADD_FAILURE() << "no error";
  } catch (const BadValueError& e) {
    EXPECT_EQ(e.file(), "test.ini");
    EXPECT_EQ(e.section(), "Order");
  }
  // A failed retyping, here text in the whole-number field ID, comes out of the reader as the same
  // class of error.
  EXPECT_THROW(order_from_ini(ini_of("[Order]\nID=x\n")), BadValueError);
}

TEST(BatchRequestFromIni, MisspelledWaterCorrection) {
  struct Case {
    const char* name;
    const char* keys;
    Value corrected;   // "Water_Correction"
    Value misspelled;  // "Water_Corection"; absent when null
  };
  // When only the misspelled key is there, its value moves to the correct name and is retyped, so
  // "2,5" becomes 2.5. When both are there, the correct one wins and the other stays beside it as
  // the untouched text "2,5".
  const Case cases[] = {
      {"misspelled only moves", "Water_Corection=2,5\n", 2.5, Value()},
      {"both kept, misspelled untyped", "Water_Corection=2,5\nWater_Correction=1\n", 1.0, "2,5"},
      {"correct only", "Water_Correction=3\n", 3.0, Value()},
  };
  for (const Case& c : cases) {
    Value r = batch_request_from_ini(
        ini_of(std::string("[Batch_Request]\nDate=15.07.2023\nTime=8:05\n") + c.keys));
    EXPECT_EQ(field(r, "Water_Correction"), c.corrected) << c.name;
    // The default makes an absent key and a null one look alike, which lets the table use a null
    // for "not there".
    EXPECT_EQ(r.as_map().get("Water_Corection", Value()), c.misspelled) << c.name;
    EXPECT_EQ(field(r, "t"), Value(1689401100.0)) << c.name;
  }
  Value evidence = batch_evidence1_from_ini(
      ini_of("[Batch_Evidence1]\nDate=15.07.2023\nTime=8:05\nWater_Corection=2\n"));
  EXPECT_EQ(field(evidence, "Water_Corection"), Value("2")) << "only batch requests fix it";
}

// Absence is not an error for the file readers: a file without the section and a path without a
// file both give a null value, which callers have to test before using the result as a map. The
// section name can be passed in, as with Recipe2, and defaults to the usual one.
TEST(Readers, MissingSectionOrFileGivesNull) {
  TempDir dir;
  write_bytes(dir / "b.ini", "[Recipe]\nID=1\n");
  EXPECT_EQ(order_from_ini_f(dir / "b.ini"), Value());
  EXPECT_EQ(interruption_from_ini_f(dir / "missing.ini"), Value());
  EXPECT_EQ(recipe_from_ini_f(dir / "b.ini", "Recipe2"), Value());
  EXPECT_EQ(field(recipe_from_ini_f(dir / "b.ini"), "ID"), Value(1));
}

TEST(ReadCompleteIni, DefaultSectionsInFixedOrderWithoutInterruption) {
  TempDir dir;
  // Written as the control system writes it: Windows-1250 bytes ("Plzeň", "Štěrk").
  write_bytes(dir / "batch.ini",
              "[Interruption]\nID=1\n\n[Batch_Evidence2]\nID=5\nDate=15.01.2023\nTime=8:05:30\n"
              "\n[Recipe]\nID=3\nAggregate2_Name=\x8At\xECrk\n\n"
              "[Order]\nID=4\nPlace=Plze\xF2\nDate=15.07.2023\nTime=08:05\n");
  Map all = read_complete_ini(dir / "batch.ini");
  std::vector<std::string> keys;
  for (const auto& [k, v] : all) keys.push_back(k);
  // The file holds these sections in the opposite order, so the order seen here is the reader's
  // own. Interruption is in the file and must be left out, and no further key may appear, not even
  // with a null value.
  EXPECT_EQ(keys, (std::vector<std::string>{"Order", "Recipe", "Batch_Evidence2"}));
  EXPECT_EQ(field(all.at("Order"), "Place"), Value("Plzeň"));
  EXPECT_EQ(field(field(all.at("Recipe"), "materials").as_list()[0], "Name"), Value("Štěrk"));
  EXPECT_EQ(field(all.at("Batch_Evidence2"), "t"), Value(1673766330.0));
  EXPECT_EQ(field(all.at("Order"), "t"), Value(1689401100.0));
}

// Holds one field of each kind the writers have to format: whole, text, boolean, real with a zero
// fraction, and null, besides an underscore field at the top level. The materials carry the tags
// that reading would have added, the second one without _type.
Map two_material_recipe() {
  return Map{{"ID", 9},
             {"Name", "Beton Příliš"},
             {"Warm_Water", true},
             {"K_ratio", 2.0},
             {"Comment", Value()},
             {"_internal", "x"},
             {"materials",
              Value(List{Value(Map{{"Weight", 1.5}, {"_k_orig", "Aggregate1"}, {"_type", "A"}}),
                         Value(Map{{"Weight", 320}, {"Bin", 1}, {"_k_orig", "Cement2"}})})}};
}

// Both families overwrite ID in place, keep Old, write null as an empty value and 2.0 with its
// fraction, and use _k_orig only to build the key prefix. They differ in that the first writes
// True and keeps _internal, while the second writes 1 and drops it.
TEST(Writers, TwoFamiliesDifferInBooleansAndUnderscoreFields) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this pointer, which lets writers with different
    // parameter lists share one table.
    void (*write)(const Map&, ZebConfigParser&);
    ZebConfigParser::Items want;
  };
  const Case cases[] = {
      {"generic_to_ini",
       [](const Map& d, ZebConfigParser& ini) { recipe_to_ini(d, ini); },
       {{"Old", "kept"},
        {"ID", "9"},
        {"Name", "Beton Příliš"},
        {"Warm_Water", "True"},
        {"K_ratio", "2.0"},
        {"Comment", ""},
        {"_internal", "x"},
        {"Aggregate1_Weight", "1.5"},
        {"Cement2_Weight", "320"},
        {"Cement2_Bin", "1"}}},
      {"nested_dict_to_ini",
       [](const Map& d, ZebConfigParser& ini) { nested_dict_to_ini(d, ini, "Recipe"); },
       {{"Old", "kept"},
        {"ID", "9"},
        {"Name", "Beton Příliš"},
        {"Warm_Water", "1"},
        {"K_ratio", "2.0"},
        {"Comment", ""},
        {"Aggregate1_Weight", "1.5"},
        {"Cement2_Weight", "320"},
        {"Cement2_Bin", "1"}}},
  };
  for (const Case& c : cases) {
    ZebConfigParser ini = ini_of("[Recipe]\nOld=kept\nID=1\n");
    c.write(two_material_recipe(), ini);
    EXPECT_EQ(ini["Recipe"].items(), c.want) << c.name;
  }
  // Starts from an empty parser, so the section has to be created. The key prefix comes from the
  // last argument here, and _k_orig is again not written.
  ZebConfigParser ini;
  dict_to_ini(Map{{"Weight", 1.5}, {"On", false}, {"_k_orig", "Water1"}}, ini, "New", "Water1");
  EXPECT_EQ(ini["New"].items(),
            (ZebConfigParser::Items{{"Water1_Weight", "1.5"}, {"Water1_On", "0"}}));
}

TEST(WritersToFiles, KeepOtherSectionsInWindows1250AndReadBack) {
  TempDir dir;
  std::string fn = dir / "batch.ini";
  write_bytes(fn, "[Order]\nID=4\nPlace=Plze\xF2\n\n[Recipe]\nID=1\nStale=yes\n");
  Value recipe = recipe_from_ini(
      ini_of("[Recipe]\nID=9\nName=Štěrkový beton\nAggregate1_Weight=1,5\nCement2_Weight=320\n"));
  // The record is merged into the existing section, not put in its place. The comma of 1,5 is not
  // kept: the weight is written from the real 1.5, and both forms read back as the same value.
  recipe_to_ini_f(recipe.as_map(), fn);
  std::string bytes = read_bytes(fn);
  EXPECT_NE(bytes.find("Place=Plze\xF2\n"), std::string::npos) << "other section kept";
  EXPECT_NE(bytes.find("Name=\x8At\xECrkov\xFD beton\n"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("Stale=yes\n"), std::string::npos) << "keys the record lacks stay";
  Value back = recipe_from_ini_f(fn);
  // Stale was never part of the record and survived the merge, so it has to go before the two can
  // be equal.
  back.as_map().erase("Stale");
  EXPECT_EQ(back, recipe) << "round trip";

  nested_dict_to_ini_f(Map{{"Done", true}}, fn, "Interruption");
  // A boolean does not survive the trip: true is written as 1 and comes back as the text "1".
  EXPECT_EQ(interruption_from_ini_f(fn), Value(Map{{"Done", "1"}}));

  // A character Windows-1250 cannot hold: an error, and the file stays as it was.
  std::string before = read_bytes(fn);
  // The text has to be converted before the file is touched; converting while writing would leave
  // it cut off at this point.
  EXPECT_THROW(order_to_ini_f(Map{{"Place", "北京"}}, fn), ConfigError);
  EXPECT_EQ(read_bytes(fn), before);
}

}  // namespace
}  // namespace zeb
