// Helpers the recording tools share between their files (record_tools.cpp: info, show, diff;
// record_plot_drive.cpp: plot, drive). Not for use outside the tools.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "zeblib/record/record_tools.h"
#include "zeblib/value/value.h"

namespace zeb::record_detail {

bool starts_with(const std::string& s, const char* prefix);
// Digital (a switch) or analog by the name's kind; pulse counters ("counter_0") are neither.
bool digital_signal(const std::string& name);
bool analog_signal(const std::string& name);
// Seconds with three decimals.
std::string fmt_time(double t);
// Text bare, anything else as JSON.
std::string value_text(const Value& v);
// Checks the names asked for against the recording; prints the closest names of each unknown
// one to `err`. False when any is unknown.
bool check_names(const std::vector<std::string>& names, const Map& start, const std::string& fn,
                 std::ostream& err);
// Reports where a damaged recording stopped; true when nothing at all could be read.
bool report_stop(RecordingReader& reader, std::ostream& err);

}  // namespace zeb::record_detail
