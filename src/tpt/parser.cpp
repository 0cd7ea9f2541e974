/*
 * Forwards the public interface to Parser_Impl, which the header only declares, so its layout
 * stays out of client code. A caller builds a parser over a file, a memory block or a Buffer, may
 * add include paths, functions and limits, then runs it and reads the error list.
 */
#include "tpt/parser.h"

#include "tpt/parser_impl.h"

#include <sstream>

namespace TPT {

Parser::Parser(const std::string& filename) : impl_(new Parser_Impl(std::unique_ptr<Buffer>(new Buffer(filename))))
{
}

Parser::Parser(const std::string& filename, const Symbols& symbols) : Parser(filename)
{
    // The delegated constructor has finished by now, so impl_ exists.
    impl_->symbols().copy(symbols);
}

Parser::Parser(const char* data, unsigned length)
    : impl_(new Parser_Impl(std::unique_ptr<Buffer>(new Buffer(data, length))))
{
}

Parser::Parser(const char* data, unsigned length, const Symbols& symbols) : Parser(data, length)
{
    impl_->symbols().copy(symbols);
}

Parser::Parser(Buffer& buffer) : impl_(new Parser_Impl(buffer)) {}

Parser::Parser(Buffer& buffer, const Symbols& symbols) : Parser(buffer) { impl_->symbols().copy(symbols); }

// Defined here because unique_ptr needs the complete Parser_Impl to delete it.
Parser::~Parser() = default;

bool Parser::run(std::ostream& os)
{
    impl_->clearErrors();
    return impl_->run(&os);
}

std::string Parser::run()
{
    std::ostringstream out;
    run(out);
    return out.str();
}

bool Parser::syntax() { return impl_->run(nullptr); }

unsigned Parser::geterrorcount() const { return impl_->errorCount(); }

bool Parser::geterrorlist(std::vector<std::string>& errors) const
{
    errors = impl_->errors();
    return !errors.empty();
}

void Parser::addincludepath(const std::string& directory) { impl_->addincludepath(directory); }

bool Parser::addfunction(const std::string& name, ParserFunc function) { return impl_->addfunction(name, function); }

void Parser::setlimits(const RenderLimits& limits) { impl_->setlimits(limits); }

std::string eval(const std::string& text, const Symbols* symbols)
{
    // The parser is a temporary, so its error list goes with it.
    if (!symbols)
        return Parser(text.data(), unsigned(text.size())).run();
    return Parser(text.data(), unsigned(text.size()), *symbols).run();
}

} // namespace TPT
