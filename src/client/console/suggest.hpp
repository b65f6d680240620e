#pragma once
// The tree of command words the command line offers while a command is typed, each with a short
// description and, where an argument follows, a hint. It only guides typing; what a command
// accepts is the parser's business.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace client::command {
struct CommandLine;
}

namespace client::suggest {

struct WordNode {
    std::string_view word;
    std::string_view about;
    std::span<const WordNode> children;
    std::optional<std::string_view> hint;
};

// The 14 command words.
std::span<const WordNode> top_words();

struct WordOffers {
    std::vector<const WordNode*> offers;  // tree order
    std::size_t start = 0;                // where the word being typed begins in the line
    std::optional<std::string_view> hint;
    std::string_view about;
};

// The words that may follow what is typed; none while browsing the history, for an empty line or
// one that is not a command, and when the typed words leave the tree.
std::optional<WordOffers> word_offers(const command::CommandLine& line);
// Replaces the word being typed with the selected offer; true when that word completes the command
// (it has neither children nor a hint).
bool accept_word(command::CommandLine& line);

}  // namespace client::suggest
