// Pieces both command lines share: what counts as an option, the usage
// texts that "--help" prints, and where a password may come from.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

// True when the argument has at least two characters, the first is '-' and
// the second is '-' or a letter: "-x" and "--x" are options, "-5" and "-.5"
// are values. Lists of values ("--images", "--tags") end at the first option.
bool is_option(std::string const& arg);

// The stitcher's and the uploader's usage texts, written to standard error.
void stitch_usage();
void upload_usage();

// The upload password, kept out of the process list: the environment
// variable VELMORA_UPLOAD_PASSWORD, or "--password -", which reads it from
// standard input. "--password P" still works but warns on standard error.
// The logged command line shows "xxx" in place of the value of "--password".
inline constexpr char kPasswordVariable[] = "VELMORA_UPLOAD_PASSWORD";

// The value of VELMORA_UPLOAD_PASSWORD when it is set (empty included).
std::optional<std::string> password_from_environment();

// The password that "--password value" gives. "-" reads one line from `in`
// (its line end dropped; with echo off and a prompt when it is the terminal
// on standard input); nullopt when `in` holds no line. Any other value is the
// password itself, with a warning on standard error that other users can see
// it.
std::optional<std::string> password_argument(std::string const& value, std::istream& in);
