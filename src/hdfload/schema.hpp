#pragma once

// The names of a pressure-tap test file: the data sets the program looks for by name, and the
// largest rank a data set may report. Every other data set is read and listed under its own
// name.

namespace tapsift::schema {

// The time history: one row per tap, one column per sample, int16 in a test file.
inline constexpr const char* kTimeSeries = "Time_Series";
// The test name (text) that output files are named after.
inline constexpr const char* kFileName = "File_Name";
// The tap numbers, one per row of the time history, in row order.
inline constexpr const char* kTapPositionList = "Tap_Position_List";
// The factor from a stored sample to its pressure.
inline constexpr const char* kTsMultiplier = "Ts_Multiplier";

// The largest rank of a data set.
inline constexpr int kMaxRank = 32;

}  // namespace tapsift::schema
