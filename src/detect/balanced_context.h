// The evidence that the balanced detection profile asks of a sample before
// it counts. Many samples are also ordinary words or punctuation ("--",
// "who ", "document.", "' and "); under the balanced profile each such
// sample counts only where the text around it reads as the code it stands
// for. Samples with no entry here count wherever the strict profile counts
// them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zolt {

struct SampleSet;

enum class Evidence : uint8_t {
  kNone,          // counts as it is
  kSQLComment,    // "--" that ends a query: after a quote, a digit or ")", no word after
  kSQLBoolean,    // "' or " with a condition after it: 1=1, 'a'='a, sleep(
  kSubquery,      // "(select " that selects: a value, "*", or a name "from" a table
  kSQLClause,     // "limit " / "offset " / "declare " with a number or @name after it
  kCommand,       // a command word in command position
  kListedCommand, // "; word" (a blank between): the word takes an argument
  kPath,          // a system path that is a value of its own or follows a traversal
  kFileStem,      // "server." with an extension after it
  kBacktick,      // a backtick that opens a command substitution
  kCall,          // "name(" that is a call, not a manual page reference "open(2)"
  kMarkupDecl,    // " system " inside a markup declaration ("<!ENTITY")
  kScriptObject,  // "document." with a property after it
  kURL,           // "://" of a web address that is a value of its own
  kEscape,        // a backslash escape in code, not one named in a sentence
  kWrappedName,   // "(alert", "alert)": a function name in parentheses, then a call
  kTag,           // "<audio" that opens a tag, not "<audio, compression>"
  kCComment,      // "/*" with its "*/", and the other way round
  kDotPath,       // "/." that goes on as a path: "/../", "/.ssh"
  kOption,       // "--version" as an argument of a command line, not a word in a sentence
  kPHPSetting,   // "-d+" of a PHP CGI command line, with a "name=" setting after it
};

// The evidence each literal needs, given the merged sets. A word (a letter,
// then letters or digits: "who", "python3") counts as a command word when a
// set holds it as ";word".
std::vector<Evidence> ClassifyForBalanced(const std::vector<SampleSet>& sets,
                                          const std::vector<std::string_view>& literals);

// Whether the occurrence of literal at start in text has what kind asks.
bool HasEvidence(Evidence kind, std::string_view literal, std::string_view text, size_t start);

}  // namespace zolt
