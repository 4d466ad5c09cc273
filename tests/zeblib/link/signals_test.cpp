/*
 * Checks how the numbers in the ini files become fixed IORSH_ signal names, and how settings are
 * then looked up from such a name. Most cases parse a short text through base_ini, while the silo
 * mapping takes a file name and so gets temporary files. The plant test follows the whole chain on
 * stored data: a reference in base.ini gives a name, and that name selects the calibration in
 * settings.ini. The SignalNames tests at the end need no configuration, since they cover only
 * parsing, building and classifying the names themselves.
 */
#include "zeblib/link/signals.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "zeblib/value/errors.h"
#include "temp_dir.h"
#include "zeblib/config/zebconfigparser.h"

namespace zeb {
namespace {

using testing::temp_file;

// Serves for settings texts as well as base texts, so the name "base.ini" passed along does not
// tell which of the two is under test.
ZebConfigParser base_ini(std::string_view text) {
  ZebConfigParser ini;
  ini.read_string(text, "base.ini");
  return ini;
}

// The digital output name of the same index as a digital input name.
Value as_output(const Value& input_name) {
  // An unassigned input stands for an unassigned output, so null passes through and as_str is
  // called only on a string.
  if (input_name.is_null()) return nullptr;
  std::string s = input_name.as_str();
  // Only the two letters change, so a leading "!" survives: "!IORSH_DI_007" becomes
  // "!IORSH_DO_007". The name must contain "DI", otherwise find gives npos and replace throws
  // std::out_of_range.
  return s.replace(s.find("DI"), 2, "DO");
}

TEST(Signals, ReferencesGiveSignalNamesOrNull) {
  struct Case {
    std::string line;  // "" for an absent key
    Value di, ai;
  };
  // A minus sign negates a digital signal but stays part of an analog index, hence "IORSH_AI_-7".
  // For "-0" the digital name is still negated, so the sign has to come from the text, as the
  // integer 0 has lost it. "255" means unassigned while "0255" is index 255, so that mark too is
  // matched as text and not as a number.
  const std::vector<Case> cases = {
      {"k=7", "IORSH_DI_007", "IORSH_AI_07"},
      {"k=0", "IORSH_DI_000", "IORSH_AI_00"},
      {"k=3", "IORSH_DI_003", "IORSH_AI_03"},
      {"k=12", "IORSH_DI_012", "IORSH_AI_12"},
      {"k=123", "IORSH_DI_123", "IORSH_AI_123"},
      {"k=-7", "!IORSH_DI_007", "IORSH_AI_-7"},
      {"k=-0", "!IORSH_DI_000", "IORSH_AI_00"},
      {"k=+5", "IORSH_DI_005", "IORSH_AI_05"},
      {"k=0255", "IORSH_DI_255", "IORSH_AI_255"},
      {"k=x", nullptr, nullptr},
      {"k=255", nullptr, nullptr},
      {"k=", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // An empty line leaves section S present without the key, which is a different case from the
    // absent section T below. Both must give null and not throw.
    const ZebConfigParser ini = base_ini("[S]\n" + c.line + "\n");
    EXPECT_EQ(get_di_sig(ini, "S", "k").repr(), c.di.repr());
    EXPECT_EQ(get_do_sig(ini, "S", "k").repr(), as_output(c.di).repr());
    EXPECT_EQ(get_ai_sig(ini, "S", "k").repr(), c.ai.repr());
    EXPECT_TRUE(get_di_sig(ini, "T", "k").is_null()) << "absent section";
  }
}

// Only the exact marks for "unassigned" give null; other text that is not a whole number must
// throw. The capital "X" is not the mark "x", a trailing "; spare" stays part of the value, and a
// lone "-" has no digits.
TEST(Signals, ReferenceThatIsNotAWholeNumberIsABadValue) {
  for (const std::string value : {"2.0", "X", "7 ; spare", "-"}) {
    SCOPED_TRACE(value);
    const ZebConfigParser ini = base_ini("[BinaryInput_Signals]\nI_PC=" + value + "\n");
    EXPECT_THROW(get_di_sig(ini, "BinaryInput_Signals", "I_PC"), BadValueError);
    EXPECT_THROW(get_do_sig(ini, "BinaryInput_Signals", "I_PC"), BadValueError);
    EXPECT_THROW(get_ai_sig(ini, "BinaryInput_Signals", "I_PC"), BadValueError);
  }
}

// A plain name lands in the first place of the pair and a negated one, stripped of its "!", in the
// second. The other place is null, and a null name leaves both null.
TEST(Signals, SigToPosAndNeg) {
  struct Case {
    Value name, pos, neg;
  };
  for (const Case& c : std::vector<Case>{{"IORSH_DI_012", "IORSH_DI_012", nullptr},
                                         {"!IORSH_DI_012", nullptr, "IORSH_DI_012"},
                                         {nullptr, nullptr, nullptr}}) {
    SCOPED_TRACE(c.name.repr());
    const auto [pos, neg] = sig_to_pos_and_neg(c.name);
    EXPECT_EQ(pos.repr(), c.pos.repr());
    EXPECT_EQ(neg.repr(), c.neg.repr());
  }
}

TEST(Signals, AnalogCalibrationKeysHaveNoLeadingZeros) {
  // The name pads its index but the key does not: "IORSH_AI_05" reads Offset5 and Coefficient5.
  // Index 13 has an offset and no coefficient on purpose, so that half a calibration is seen to
  // throw.
  const ZebConfigParser settings = base_ini(
      "[AnalogInput_Offsets]\nOffset5=-3\nOffset12=410\nOffset13=1\nOffset123=7\n"
      "[AnalogInput_Coefficients]\nCoefficient5=0.5\nCoefficient12=0.0244\nCoefficient123=2\n");
  EXPECT_EQ(get_ai_offset_coeff(settings, "IORSH_AI_05"), (std::pair<int64_t, double>{-3, 0.5}));
  EXPECT_EQ(get_ai_offset_coeff(settings, "IORSH_AI_12"),
            (std::pair<int64_t, double>{410, 0.0244}));
  // An index above 99 takes its own keys, never those of its last two digits.
  EXPECT_EQ(get_ai_offset_coeff(settings, "IORSH_AI_123"), (std::pair<int64_t, double>{7, 2.0}));
  EXPECT_THROW(get_ai_offset_coeff(settings, "IORSH_AI_13"), MissingKeyError);
  EXPECT_THROW(get_ai_offset_coeff(settings, "IORSH_AI_01"), MissingKeyError);
  EXPECT_THROW(
      get_ai_offset_coeff(base_ini("[AnalogInput_Coefficients]\nCoefficient5=1\n"), "IORSH_AI_05"),
      MissingSectionError);
  // The coefficients section is absent here as well, so expecting BadValueError also fixes the
  // order: the offset is read and checked before the coefficient is looked for.
  EXPECT_THROW(get_ai_offset_coeff(base_ini("[AnalogInput_Offsets]\nOffset5=1.5\n"), "IORSH_AI_05"),
               BadValueError);
}

TEST(Signals, CounterCoefficientByIndexModulo8) {
  const ZebConfigParser settings =
      base_ini("[Counter_Coefficients]\nCounter0=2.5\nCounter1=0.5\nCounter7=1\n");
  struct Case {
    std::string name;
    double coefficient;
  };
  // Worked through: 17 % 8 = 1 takes Counter1, 104 % 8 = 0 takes Counter0, and the negated 9 % 8 =
  // 1 takes Counter1 again, the "!" having no influence.
  for (const Case& c : std::vector<Case>{{"IORSH_DI_017", 0.5},
                                         {"IORSH_DI_104", 2.5},
                                         {"IORSH_DI_000", 2.5},
                                         {"IORSH_DI_007", 1.0},
                                         {"!IORSH_DI_009", 0.5}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_counter_coeff(settings, c.name), c.coefficient);
  }
  EXPECT_THROW(get_counter_coeff(settings, "IORSH_DI_003"), MissingKeyError);
  EXPECT_THROW(get_counter_coeff(ZebConfigParser(), "IORSH_DI_003"), MissingSectionError);
}

TEST(Signals, SiloToBinMapping) {
  // A bin counts as assigned unless its value is "x" or "255", so silo 5 has no entry although it
  // has two keys. This differs from get_do_sig, which gives null for an empty value too. Key names
  // are matched with their case, so the lower-case "agg7" line adds nothing.
  const std::string fn = temp_file("silo_to_bin_base.ini",
                                   "[BinaryOutput_Signals]\n"
                                   "O_AGG3intoBin1=20\n"
                                   "O_AGG3intoBin2=21\n"  // highest bin wins
                                   "O_AGG1intoBin2=22\n"
                                   "O_AGG1intoBin1=23\n"  // order in the file does not matter
                                   "O_AGG4intoBin1=x\n"
                                   "O_AGG5intoBin1=255\n"
                                   "O_AGG5intoBin3=x\n"
                                   "O_CEM2intoBin1=\n"  // empty counts as assigned
                                   "O_WTR1intoBin1=40\n"
                                   "O_ADM9intoBin9=41\n"
                                   "O_AGG12intoBin1=42\n"  // silos above 9 are not looked at
                                   "O_AGG6intoBin10=43\n"  // nor bins above 9
                                   "O_agg7intoBin1=44\n");
  const SiloToBin expected = {{{"Aggregate", 3}, 2},
                              {{"Aggregate", 1}, 2},
                              {{"Cement", 2}, 1},
                              {{"Water", 1}, 1},
                              {{"Admixture", 9}, 9}};
  EXPECT_EQ(load_silo_to_bin_mapping(fn), expected);

  EXPECT_THROW(load_silo_to_bin_mapping(temp_file("no_outputs.ini", "[BinaryInput_Signals]\n")),
               MissingSectionError);
  // A file that does not exist ends in the same error as one without the outputs section, so
  // callers cannot tell the two apart by type.
  EXPECT_THROW(load_silo_to_bin_mapping(::testing::TempDir() + "no_such_base.ini"),
               MissingSectionError);
}

TEST(Signals, PlantConfiguration) {
  // The values expected below are those of the stored configuration files; changing either file
  // means changing them too.
  const std::string base_fn = ZEB_TEST_DATA_DIR "/config/base.ini";
  const SiloToBin expected = {{{"Aggregate", 1}, 1}, {{"Aggregate", 2}, 1}, {{"Aggregate", 3}, 1},
                              {{"Aggregate", 4}, 1}, {{"Cement", 1}, 1},    {{"Cement", 2}, 1},
                              {{"Water", 1}, 1},     {{"Admixture", 1}, 1}, {{"Admixture", 2}, 2}};
  EXPECT_EQ(load_silo_to_bin_mapping(base_fn), expected);

  const ZebConfigParser base(base_fn);
  const ZebConfigParser settings(ZEB_TEST_DATA_DIR "/config/settings.ini");
  EXPECT_EQ(get_di_sig(base, "BinaryInput_Signals", "I_FreePath").repr(), "'!IORSH_DI_012'");
  EXPECT_TRUE(get_di_sig(base, "BinaryInput_Signals", "I_CnvFuseOK").is_null());
  EXPECT_TRUE(get_do_sig(base, "BinaryOutput_Signals", "O_Semaphore").is_null());
  const Value probe = get_ai_sig(base, "AnalogInput_Signals", "Moisture_Probe2");
  EXPECT_EQ(probe.repr(), "'IORSH_AI_11'");
  // The probe's name ends in 11, so this pair comes from Offset11 and Coefficient11 of the
  // settings.
  EXPECT_EQ(get_ai_offset_coeff(settings, probe.as_str()),
            (std::pair<int64_t, double>{819, 0.003}));
  const Value pulses = get_di_sig(base, "BinaryInput_Signals", "I_WTRadditional");
  EXPECT_EQ(get_counter_coeff(settings, pulses.as_str()), 0.5);
}

TEST(Signals, MaterialClasses) {
  std::vector<std::string> names;
  // Collects the names in table order, so the comparison below fails on a reordered table as well
  // as on an added or missing class.
  for (const MaterialClass& m : kMaterialClasses) {
    names.emplace_back(m.name);
    EXPECT_EQ(material_abbreviation(m.name), m.abbreviation);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Aggregate", "Admixture", "Cement", "Water"}));
  EXPECT_EQ(material_abbreviation("Cement"), "CEM");
  EXPECT_THROW(material_abbreviation("Concrete"), ValueError);
}

}  // namespace
}  // namespace zeb

namespace zeb {
namespace {

// Every place that reads a signal name goes through these: the fixed names the memory holds
// and no near miss.
TEST(SignalNames, ParseKindsIndexesAndRefusals) {
  using K = SignalKind;
  // An empty address beside a set kind means that the prefix is right but the index is malformed.
  // Code that asks only for the kind therefore accepts names the memory does not hold.
  struct Case {
    const char* name;
    std::optional<SignalAddress> address;
    std::optional<K> kind;  // by prefix alone
  };
  const Case cases[] = {
      {"IORSH_DI_000", SignalAddress{K::kDigitalInput, 0}, K::kDigitalInput},
      {"IORSH_DO_127", SignalAddress{K::kDigitalOutput, 127}, K::kDigitalOutput},
      {"IORSH_DI_999", SignalAddress{K::kDigitalInput, 999}, K::kDigitalInput},
      {"IORSH_AI_05", SignalAddress{K::kAnalogInput, 5}, K::kAnalogInput},
      {"IORSH_AO_63", SignalAddress{K::kAnalogOutput, 63}, K::kAnalogOutput},
      {"IORSH_AI_100", SignalAddress{K::kAnalogInput, 100}, K::kAnalogInput},
      // Near misses: a digital index needs three digits, an analog one two (three from 100).
      {"IORSH_DI_7", std::nullopt, K::kDigitalInput},
      {"IORSH_DI_0007", std::nullopt, K::kDigitalInput},
      {"IORSH_AI_5", std::nullopt, K::kAnalogInput},
      {"IORSH_AI_099", std::nullopt, K::kAnalogInput},
      {"IORSH_DO_-12", std::nullopt, K::kDigitalOutput},
      {"IORSH_AO_-1", std::nullopt, K::kAnalogOutput},
      {"IORSH_DO_0a1", std::nullopt, K::kDigitalOutput},
      {"IORSH_DI_00/", std::nullopt, K::kDigitalInput},  // the characters beside the digits
      {"IORSH_AI_:5", std::nullopt, K::kAnalogInput},
      {"IORSH_DIX007", std::nullopt, std::nullopt},
      {"IORSH_AI_", std::nullopt, K::kAnalogInput},
      {"!IORSH_DI_007", std::nullopt, std::nullopt},
      {"iorsh_di_007", std::nullopt, std::nullopt},
      {"IORSH_XI_007", std::nullopt, std::nullopt},
      {"IORSH-DI_007", std::nullopt, std::nullopt},
      {"counter_0", std::nullopt, std::nullopt},
      {"Bin1.amount", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_signal_name(c.name), c.address);
    EXPECT_EQ(signal_kind(c.name), c.kind);
    // Building the name back from its address must give the same text, which ties the padding of
    // signal_name to what the parser accepts. Each index has one spelling: 5 is "05" and 100 is
    // "100", while "099" is refused because 99 takes two digits.
    if (c.address) {
      EXPECT_EQ(signal_name(c.address->kind, c.address->index), c.name);
    }
  }
  EXPECT_EQ(signal_prefix(K::kAnalogOutput), "IORSH_AO_");
  EXPECT_TRUE(is_digital(K::kDigitalOutput) && !is_digital(K::kAnalogInput));
  EXPECT_TRUE(is_input(K::kAnalogInput) && !is_input(K::kDigitalOutput));
}

TEST(SignalNames, ExchangedBlocksAndCounters) {
  // These names sit at the edges of the exchanged blocks: digital indexes run from 0 to 127 and
  // analog ones from 0 to 63.
  for (const char* name : {"IORSH_DI_127", "IORSH_DO_000", "IORSH_AI_63", "IORSH_AO_00"})
    EXPECT_TRUE(exchanged_signal(name)) << name;
  // A valid name is not enough: "IORSH_DI_128" parses but lies just past its block. "IORSH_AI_5"
  // fails earlier, as its index would be in range but its spelling is wrong.
  for (const char* name : {"IORSH_DI_128", "IORSH_DO_999", "IORSH_AI_64", "IORSH_AO_100",
                           "IORSH_AI_5", "counter_0"})
    EXPECT_FALSE(exchanged_signal(name)) << name;
  EXPECT_EQ(counter_name(7), "counter_7");
  EXPECT_TRUE(is_counter_name("counter_3"));
  EXPECT_FALSE(is_counter_name("IORSH_DI_003"));
}

}  // namespace
}  // namespace zeb
