// The control system's batch exchange files: INI sections holding a recipe, a customer order,
// the request for one batch, two evidence records of what was dosed and mixed, and the record
// of an interrupted order. A reader turns one section into a record (field -> Value, typed by
// the kind's prototype; materials gathered into "materials", a POSIX time "t" from Date and
// Time in the zone "Europe/Prague"); writers put records back. Files are Windows-1250 and go
// through ZebConfigParser; writing a file keeps its other sections. No logging; one thread.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zeblib/value/errors.h"
#include "zeblib/value/value.h"

namespace zeb {

class ZebConfigParser;

// How a prototype types a field read from text.
enum class FieldType { kWhole, kReal, kText };

struct FieldProto {
  std::string_view name;
  FieldType type;
};
using Prototype = std::span<const FieldProto>;

extern const Prototype kRecipePrototype;
extern const Prototype kRecipeMaterialPrototype;
extern const Prototype kOrderPrototype;
extern const Prototype kBatchRequestPrototype;
extern const Prototype kBatchRequestMaterialPrototype;
extern const Prototype kBatchEvidence1Prototype;
extern const Prototype kBatchEvidence1MaterialPrototype;
extern const Prototype kBatchEvidence2Prototype;
extern const Prototype kInterruptionPrototype;

// The material words, in prefix order.
inline constexpr std::array<std::string_view, 5> kMaterialWords = {"Aggregate", "Addition",
                                                                   "Admixture", "Cement", "Water"};

// The 500 material prefixes: each word followed by 0..99, word by word, numbers ascending
// ("Aggregate0" .. "Water99").
const std::vector<std::string>& material_prefixes();

// A field that does not convert to its prototype's type; names the field and the value.
class RecordValueError : public ValueError {
 public:
  RecordValueError(const std::string& message, std::string field)
      : ValueError(message), field_(std::move(field)) {}
  const std::string& field() const { return field_; }

 private:
  std::string field_;
};

// A record's fields with the material keys split off.
struct Deprefixed {
  Map fields;  // keys that belong to no material, in their order
  // prefix -> entry (field -> value), in the order each prefix was first met
  std::vector<std::pair<std::string, Map>> materials;
};

// Splits off every key that begins with a material prefix and "_" ("Aggregate10_Weight" is
// the field "Weight" of "Aggregate10", never of "Aggregate1"); other keys stay fields.
Deprefixed deprefix_dict(const Map& d);

// Types the fields a prototype names: an empty text becomes null first (named or not); whole
// reads a whole number, real a real after turning every "," into "." (1,5 and 1.5 are one and
// a half), text stays. Fields the prototype does not name keep their value.
// RecordValueError for a value that does not convert.
Map retype_dict(const Map& d, Prototype prototype);

// Sets "t": null when Date or Time is missing; otherwise Date "DD.MM.YYYY" and Time "H:mm"
// (4 or 5 characters) or "H:mm:ss" read as local time of "Europe/Prague" and turned into POSIX
// seconds. In the autumn hour that occurs twice the first occurrence (summer time) is taken;
// a time in the skipped spring hour is read with the winter offset (02:30 as 01:30 UTC).
// RecordValueError for a Date or Time that is empty (null) or does not match.
void add_timestamp(Map& d);

// Readers: the record of section `sec`, or null when the section does not exist. A field
// that does not convert is a BadValueError naming the file, section and field.
Value recipe_from_ini(const ZebConfigParser& ini, std::string_view sec = "Recipe");
Value order_from_ini(const ZebConfigParser& ini, std::string_view sec = "Order");
Value batch_request_from_ini(const ZebConfigParser& ini, std::string_view sec = "Batch_Request");
Value batch_evidence1_from_ini(const ZebConfigParser& ini,
                               std::string_view sec = "Batch_Evidence1");
Value batch_evidence2_from_ini(const ZebConfigParser& ini,
                               std::string_view sec = "Batch_Evidence2");
Value interruption_from_ini(const ZebConfigParser& ini, std::string_view sec = "Interruption");

// The same from a file (a missing file has no sections, so the result is null).
Value recipe_from_ini_f(const std::string& fn, std::string_view sec = "Recipe");
Value order_from_ini_f(const std::string& fn, std::string_view sec = "Order");
Value batch_request_from_ini_f(const std::string& fn, std::string_view sec = "Batch_Request");
Value batch_evidence1_from_ini_f(const std::string& fn, std::string_view sec = "Batch_Evidence1");
Value batch_evidence2_from_ini_f(const std::string& fn, std::string_view sec = "Batch_Evidence2");
Value interruption_from_ini_f(const std::string& fn, std::string_view sec = "Interruption");

// "Order", "Recipe", "Batch_Request", "Batch_Evidence1", "Batch_Evidence2" -> record, for the
// default sections that exist in the file, in that order.
Map read_complete_ini(const std::string& fn);

// Writes a record into a section (added when missing): the "materials" list entry by entry,
// each field not beginning with "_" under `_k_orig` "_" field; every other field under its
// name. Values in their ordinary text form (True/False, 2.5, 2.0), null as an empty value.
// Keys of the section that the record lacks stay.
void generic_to_ini(const Map& d, ZebConfigParser& ini, std::string_view sec);
// The same into a file, which is read first (missing: empty) and written back whole in
// Windows-1250, so its other sections survive. Nothing is written when a value has no form in
// Windows-1250 (ConfigError).
void generic_to_ini_f(const Map& d, const std::string& fn, std::string_view sec);

void recipe_to_ini(const Map& d, ZebConfigParser& ini, std::string_view sec = "Recipe");
void order_to_ini(const Map& d, ZebConfigParser& ini, std::string_view sec = "Order");
void batch_request_to_ini(const Map& d, ZebConfigParser& ini,
                          std::string_view sec = "Batch_Request");
void batch_evidence1_to_ini(const Map& d, ZebConfigParser& ini,
                            std::string_view sec = "Batch_Evidence1");
void batch_evidence2_to_ini(const Map& d, ZebConfigParser& ini,
                            std::string_view sec = "Batch_Evidence2");
void recipe_to_ini_f(const Map& d, const std::string& fn, std::string_view sec = "Recipe");
void order_to_ini_f(const Map& d, const std::string& fn, std::string_view sec = "Order");
void batch_request_to_ini_f(const Map& d, const std::string& fn,
                            std::string_view sec = "Batch_Request");
void batch_evidence1_to_ini_f(const Map& d, const std::string& fn,
                              std::string_view sec = "Batch_Evidence1");
void batch_evidence2_to_ini_f(const Map& d, const std::string& fn,
                              std::string_view sec = "Batch_Evidence2");
void interruption_to_ini_f(const Map& d, const std::string& fn,
                           std::string_view sec = "Interruption");

// The second writer family: values through ZebConfigParser::set (true "1", false "0"), fields
// beginning with "_" skipped. dict_to_ini writes `prefix` "_" field when a prefix is given;
// nested_dict_to_ini writes list values entry by entry with the entry's `_k_orig` as prefix.
void dict_to_ini(const Map& d, ZebConfigParser& ini, std::string_view sec,
                 std::string_view prefix = {});
void nested_dict_to_ini(const Map& d, ZebConfigParser& ini, std::string_view sec);
void dict_to_ini_f(const Map& d, const std::string& fn, std::string_view sec,
                   std::string_view prefix = {});
void nested_dict_to_ini_f(const Map& d, const std::string& fn, std::string_view sec);

// Writes a configuration to `fn` in Windows-1250, replacing the file. The text is rendered
// before the file is opened, so a failure leaves the old file whole. FileError when the file
// cannot be written.
void write_ini_file(const ZebConfigParser& ini, const std::string& fn);

}  // namespace zeb
