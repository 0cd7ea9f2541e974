// The template processor: renders one template source into an output stream,
// carrying out its directives as they are met, and collects every error in a
// list instead of stopping. Every template, however hostile, ends with its
// errors recorded: the limits of limits.h bound its depth, loops and output.
#pragma once

#include "tpt/buffer.h"
#include "tpt/limits.h"
#include "tpt/symbols.h"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace TPT {

class Object;
class Parser_Impl;

// Writes to the stream; returns true to report an error.
typedef bool (*ParserFunc)(std::ostream& os, Object& params);

class Parser
{
public:
    // A file that cannot be read is an empty template.
    explicit Parser(const std::string& filename);
    Parser(const std::string& filename, const Symbols& symbols);
    Parser(const char* data, unsigned length);
    Parser(const char* data, unsigned length, const Symbols& symbols);
    explicit Parser(Buffer& buffer);
    Parser(Buffer& buffer, const Symbols& symbols);
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Both empty the error list first; the bool is true when errors exist.
    bool run(std::ostream& os);
    std::string run();
    // A pass without output; keeps the errors already recorded.
    bool syntax();

    unsigned geterrorcount() const;
    bool geterrorlist(std::vector<std::string>& errors) const;
    void addincludepath(const std::string& directory);
    // True, changing nothing, when a function of that name exists.
    bool addfunction(const std::string& name, ParserFunc function);
    // The limits of the renderings this parser starts; a run inside another
    // rendering (a name to resolve) counts against the limits of that one.
    void setlimits(const RenderLimits& limits);

private:
    std::unique_ptr<Parser_Impl> impl_;
};

// Renders `text` with a copy of `symbols` (when given); errors are ignored.
std::string eval(const std::string& text, const Symbols* symbols = nullptr);

} // namespace TPT
