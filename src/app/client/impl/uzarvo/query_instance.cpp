/*
 * Moves parameter values between text, JSON and wire bytes, with the model's definitions deciding
 * which values exist, in which order and of which kind. A container walks its definitions, creates
 * an instance for each and lets it parse or decode itself; a list instance creates further
 * containers, so nested data is handled by mutual recursion. The wire format carries no names or
 * type tags, so both ends must use the same model in the same order. Parsing and decoding append
 * to what an instance holds and stop at the first failure, leaving earlier values in place, so a
 * fresh instance is needed for each attempt.
 */
#include "app/client/impl/uzarvo/query_instance.h"

#include "base/log.h"
#include "util/buffer.h"
#include "util/event.h"

#include <charconv>
#include <cmath>
#include <limits>

ZARVO_LOG_MODULE(BROWSER);

namespace zarvo {

namespace {

// Both powers of two are exact as doubles. INT64_MAX is not and would round up to 2^63, which is
// why the range tests compare with a strict "less than" against these.
constexpr double two63 = 9223372036854775808.0;
constexpr double two64 = 18446744073709551616.0;

std::string simpleTypeError(const Json::Value& value)
{
    return "Could not parse " + JsonHelper::streamForm(value) + " as a simpletype";
}

// A float travels as the low 32 bits of its truncation to 64 bits; 0 when
// that truncation does not exist.
uint32_t floatOnWire(double value)
{
    // Written as a negated "in range" test so that NaN, for which each comparison is false, also
    // ends in 0.
    if (!(value >= -two63 && value < two63))
        return 0;
    // The signed step comes first because converting a negative double directly to an unsigned
    // type is undefined. For example, 5000000000.7 truncates to 5000000000, whose low 32 bits are
    // 705032704.
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(value)));
}

// A double travels as its truncation, unsigned; negative values as the two's
// complement of their truncation; 0 when that does not exist in 64 bits.
uint64_t doubleOnWire(double value)
{
    if (!(value > -two64 && value < two64))
        return 0;
    if (value >= 0)
        return static_cast<uint64_t>(value);
    // The value is made positive before the cast, and unsigned subtraction then wraps modulo 2^64:
    // -3.7 gives 3, then 18446744073709551613, the 64-bit pattern of -3.
    return 0 - static_cast<uint64_t>(-value);
}

// The widening a float gets, without the undefined conversion of a double
// beyond its range (which then rounds to infinity, as the hardware does).
float toFloat(double value)
{
    // NaN fails both comparisons and passes through the final cast as NaN.
    constexpr double floatMax = std::numeric_limits<float>::max();
    if (value > floatMax)
        return std::numeric_limits<float>::infinity();
    if (value < -floatMax)
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

// Formats with at most the given number of significant digits, without trailing zeros. The general
// format switches to an exponent for very large or small values, so the text stays short and fits
// the buffer.
template <typename Real>
std::string realText(Real value, int digits)
{
    char text[64];
    auto result = std::to_chars(text, text + sizeof(text), value, std::chars_format::general, digits);
    return std::string(text, result.ptr);
}

// An optional sign taken by hand (the reader refuses "+"), then the whole
// rest must be the number.
template <typename Number, typename... Format>
bool wholeText(const std::string& text, Number& value, std::string& reason, Format... format)
{
    const char* first = text.data();
    const char* last = first + text.size();
    bool negative = false;
    if (first != last && (*first == '+' || *first == '-')) {
        negative = *first == '-';
        ++first;
    }
    // Needed because from_chars accepts a minus itself: without this test "--5" would lose one
    // sign here, the other there, and read as 5.
    if (first != last && (*first == '+' || *first == '-')) {
        reason = "second sign";
        return false;
    }
    Number magnitude{};
    auto result = std::from_chars(first, last, magnitude, format...);
    if (result.ec == std::errc::result_out_of_range) {
        reason = "out of range";
        return false;
    }
    // Empty text and a lone sign fail with an error code; "12abc" reads 12 but stops before the
    // end, so the pointer test refuses it.
    if (result.ec != std::errc() || result.ptr != last) {
        reason = "not a number";
        return false;
    }
    // The output is written only here, so a failed parse leaves the caller's value as it was.
    value = negative ? -magnitude : magnitude;
    return true;
}

struct IntegerRange
{
    int64_t low;
    int64_t high;
};

// The inclusive limits that text input must meet. The default branch serves the 32-bit signed
// type; the real types do not come here, since parse() sends them to parseReal.
IntegerRange integerRange(parameter_type_t type)
{
    switch (type) {
    case PT_UINT8:
        return {0, UINT8_MAX};
    case PT_UINT16:
        return {0, UINT16_MAX};
    case PT_UINT32:
        return {0, UINT32_MAX};
    case PT_INT8:
        return {INT8_MIN, INT8_MAX};
    case PT_INT16:
        return {INT16_MIN, INT16_MAX};
    default:
        return {INT32_MIN, INT32_MAX};
    }
}

bool isUnsigned(parameter_type_t type)
{
    return type == PT_UINT8 || type == PT_UINT16 || type == PT_UINT32;
}

// The JSON library's conversion to 32 bits, with its range tested first:
// the library throws where a value does not fit.
bool jsonInteger(const Json::Value& value, bool toUnsigned, int64_t& result)
{
    const double low = toUnsigned ? 0.0 : static_cast<double>(INT32_MIN);
    const double high = toUnsigned ? static_cast<double>(UINT32_MAX) : static_cast<double>(INT32_MAX);
    if (value.isBool()) {
        result = value.asBool() ? 1 : 0;
        return true;
    }
    if (value.type() == Json::realValue) {
        const double real = value.asDouble();
        // The range is tested before truncation, so for an unsigned target -0.5 is refused
        // although it would truncate to 0, while 3.9 is accepted as 3. NaN fails the test too.
        if (!(real >= low && real <= high))
            return false;
        result = static_cast<int64_t>(real);
        return true;
    }
    // Unsigned numbers are compared as unsigned, because one above the signed 64-bit range could
    // not be read through asInt64.
    if (value.type() == Json::uintValue) {
        const Json::UInt64 number = value.asUInt64();
        if (number > static_cast<Json::UInt64>(high))
            return false;
        result = static_cast<int64_t>(number);
        return true;
    }
    const Json::Int64 number = value.asInt64();
    if (number < static_cast<int64_t>(low) || number > static_cast<int64_t>(high))
        return false;
    result = number;
    return true;
}

bool hexDigit(char c, int& digit)
{
    if (c >= '0' && c <= '9')
        digit = c - '0';
    else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
    else
        return false;
    return true;
}

// Two characters: an optional sign, then hexadecimal digits up to the first
// other character; the low 8 bits of the number, 0 when no digit follows.
uint8_t hexPair(char first, char second)
{
    const char pair[2] = {first, second};
    size_t pos = 0;
    const bool negative = pair[0] == '-';
    if (pair[0] == '+' || pair[0] == '-')
        pos = 1;
    int value = 0;
    int digit = 0;
    for (; pos < 2 && hexDigit(pair[pos], digit); ++pos)
        value = value * 16 + digit;
    return static_cast<uint8_t>(negative ? -value : value);
}

} // namespace

// ---- container, request, response ----

Json::Value ParameterInstanceContainer::toJSON() const
{
    Json::Value object(Json::objectValue);
    for (const auto& value : values_)
        object[value->model()->name_] = value->toJSON();
    return object;
}

bool ParameterInstanceContainer::parse(const Json::Value& value, int& event, std::string& error)
{
    // With no parameters defined the JSON is not looked at, so any kind of value passes.
    if (definitions_->parameters_.empty())
        return true;
    if (!value.isObject()) {
        event = Event::QUERY_JSON_PARSE_ERROR;
        error = "Expected an object parameter but the parameter has type " +
                std::to_string(static_cast<int>(value.type()));
        return false;
    }
    // The definitions drive the loop, not the JSON members: values end up in model order, which
    // encodeParameters relies on, and members the model does not know are ignored. An explicit
    // null counts as missing.
    for (const auto& definition : definitions_->parameters_) {
        const Json::Value* member = value.find(definition->name_.data(),
                                               definition->name_.data() + definition->name_.size());
        if (!member || member->isNull()) {
            event = Event::QUERY_JSON_PARSE_ERROR;
            error = "missing parameter " + definition->name_ + " in json input";
            ZLOG_ERROR << "missing parameter in json input";
            return false;
        }
        ParameterInstancePtr instance = ParameterInstance::create(definition);
        if (!instance->parse(*member, event, error)) {
            ZLOG_ERROR << "failed to parse parameter";
            return false;
        }
        append(instance);
    }
    return true;
}

// Writes the values one after another in stored order, with no separator or count. A failure may
// leave the buffer partly written.
bool ParameterInstanceContainer::encodeParameters(OBuffer* out, int& event, std::string& error) const
{
    for (const auto& value : values_)
        if (!value->encode(out, event, error))
            return false;
    return true;
}

// Reads one value per definition. The budget is passed on by reference so that lists at any depth
// draw from the same allowance.
bool ParameterInstanceContainer::decodeParameters(IBuffer* in, DecodeBudget& budget)
{
    for (const auto& definition : definitions_->parameters_) {
        ParameterInstancePtr value = ParameterInstance::create(definition);
        if (!value->decodeWithin(in, budget))
            return false;
        ZLOG_TRACE << "Decoded response parameter '" << definition->name_ << "' => ["
                   << value->toJSON() << "]";
        append(value);
    }
    return true;
}

bool RequestInstance::encode(OBuffer* out, int& event, std::string& error) const
{
    // Running out of space returns false without setting event or error, so callers must give
    // these a meaningful state beforehand.
    if (!out->write(model_->id_)) {
        ZLOG_ERROR << "Insufficient buffer space";
        return false;
    }
    return encodeParameters(out, event, error);
}

bool RequestInstance::decode(IBuffer* in)
{
    uint32_t id = 0;
    if (!in->read(id)) {
        ZLOG_ERROR << "Could not decode request id";
        return false;
    }
    // Checked before any parameter is read, because bytes meant for another query would be
    // interpreted with the wrong types.
    if (id != model_->id_) {
        ZLOG_ERROR << "Decoded id does not match meta definition";
        return false;
    }
    DecodeBudget budget;
    return decodeParameters(in, budget);
}

bool ResponseInstance::decode(IBuffer* in)
{
    // One budget covers the whole response; it starts at zero for each decode.
    DecodeBudget budget;
    return decodeParameters(in, budget);
}

bool ResponseInstance::encode(OBuffer* out, int& event, std::string& error) const
{
    return encodeParameters(out, event, error);
}

// ---- parameter instances ----

ParameterInstancePtr ParameterInstance::create(const ParameterModelPtr& model)
{
    if (model->type_ == PT_LIST)
        return std::make_shared<ParameterInstanceList>(model);
    if (model->type_ == PT_RAW)
        return std::make_shared<ParameterInstanceRaw>(model);
    return std::make_shared<ParameterInstanceSimple>(model);
}

// Returns false in every case, which lets callers write "parse(text) || refuseText(...)". The
// event differs from the one for a JSON value of the wrong kind, so the two failures can be told
// apart.
bool ParameterInstance::refuseText(const std::string& text, int& event, std::string& error) const
{
    event = Event::QUERY_MODEL_PARAMETER_PARSE_ERROR;
    error = "Could not parse parameter <b>" + model_->name_ + "</b> (=" + text + ") as type " +
            parameterTypeToString(model_->type_);
    return false;
}

bool ParameterInstanceSimple::isReal() const
{
    return model()->type_ == PT_FLOAT || model()->type_ == PT_DOUBLE;
}

// The casts also restore the sign of values read as unsigned: the byte 255 becomes -1 for the
// 8-bit signed type and stays 255 for the unsigned one. In the same way 300 is cut to 44 for the
// unsigned byte.
void ParameterInstanceSimple::setInteger(int64_t value)
{
    switch (model()->type_) {
    case PT_UINT8:
        integer_ = static_cast<uint8_t>(value);
        break;
    case PT_UINT16:
        integer_ = static_cast<uint16_t>(value);
        break;
    case PT_UINT32:
        integer_ = static_cast<uint32_t>(value);
        break;
    case PT_INT8:
        integer_ = static_cast<int8_t>(value);
        break;
    case PT_INT16:
        integer_ = static_cast<int16_t>(value);
        break;
    default:
        integer_ = static_cast<int32_t>(value);
        break;
    }
}

void ParameterInstanceSimple::setReal(double value)
{
    real_ = model()->type_ == PT_FLOAT ? toFloat(value) : value;
}

// Unlike setInteger, this refuses what does not fit: "300" or "-1" for an unsigned byte is out of
// range. The text is read as 64 bits first so that such values can be recognised.
bool ParameterInstanceSimple::parseInteger(const std::string& text, std::string& reason)
{
    int64_t value = 0;
    if (!wholeText(text, value, reason))
        return false;
    const IntegerRange range = integerRange(model()->type_);
    if (value < range.low || value > range.high) {
        reason = "out of range";
        return false;
    }
    integer_ = value;
    return true;
}

bool ParameterInstanceSimple::parseReal(const std::string& text, std::string& reason)
{
    // Read as a float at once, so that the text is rounded only one time and the float's own range
    // applies: "1e39" is refused here, whereas the JSON number 1e39 becomes infinity in setReal.
    if (model()->type_ == PT_FLOAT) {
        float value = 0;
        if (!wholeText(text, value, reason, std::chars_format::general))
            return false;
        real_ = value;
        return true;
    }
    return wholeText(text, real_, reason, std::chars_format::general);
}

bool ParameterInstanceSimple::parse(const std::string& text)
{
    // The reason goes to the log only; the JSON overload produces the caller's event and message
    // through refuseText.
    std::string reason;
    if (isReal() ? parseReal(text, reason) : parseInteger(text, reason))
        return true;
    ZLOG_WARN << "Could not parse value " << text << " for parameter " << model()->name_ << ": "
              << reason;
    return false;
}

bool ParameterInstanceSimple::parse(const Json::Value& value, int& event, std::string& error)
{
    try {
        // Quoted numbers are accepted and follow the stricter text rules, so "300" in quotes can
        // fail where the bare number would be cut to width.
        if (value.isString()) {
            const std::string text = value.asString();
            return parse(text) || refuseText(text, event, error);
        }
        if (!value.isNumeric() && !value.isBool()) {
            event = Event::QUERY_JSON_PARSE_ERROR;
            error = simpleTypeError(value);
            return false;
        }
        if (isReal()) {
            setReal(value.asDouble());
            return true;
        }
        int64_t number = 0;
        // Booleans reach this point as well and are stored as 1 or 0.
        if (!jsonInteger(value, isUnsigned(model()->type_), number)) {
            event = Event::QUERY_JSON_PARSE_ERROR;
            error = simpleTypeError(value);
            return false;
        }
        setInteger(number);
        // The library reports failed conversions by throwing; the handler turns that into an
        // ordinary false with an event, so callers need no handler for it.
        return true;
    } catch (const Json::Exception& e) {
        event = Event::QUERY_JSON_PARSE_ERROR;
        error = e.what();
        return false;
    }
}

// The field width follows the type, and the budget is unused because a simple value creates no
// groups. Integers are read unsigned and setInteger gives them their sign.
bool ParameterInstanceSimple::decodeWithin(IBuffer* in, DecodeBudget&)
{
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    switch (model()->type_) {
    case PT_UINT8:
    case PT_INT8:
        if (!in->read(u8))
            return false;
        setInteger(u8);
        return true;
    case PT_UINT16:
    case PT_INT16:
        if (!in->read(u16))
            return false;
        setInteger(u16);
        return true;
    case PT_FLOAT:
        if (!in->read(u32))
            return false;
        // The field is taken as a whole number, not as the bit pattern of a float, matching
        // floatOnWire: 2.75 is sent as 2 and read back as 2. The cast to float rounds large
        // numbers to what a float can hold.
        real_ = static_cast<float>(u32);
        return true;
    case PT_DOUBLE:
        if (!in->read(u64))
            return false;
        real_ = static_cast<double>(u64);
        return true;
    default:
        if (!in->read(u32))
            return false;
        setInteger(u32);
        return true;
    }
}

// Casting to the unsigned type of the same width keeps the two's complement bits, so -1 in an
// 8-bit field is written as 255 and decodeWithin restores it.
bool ParameterInstanceSimple::encode(OBuffer* out, int&, std::string&) const
{
    switch (model()->type_) {
    case PT_UINT8:
    case PT_INT8:
        return out->write(static_cast<uint8_t>(integer_));
    case PT_UINT16:
    case PT_INT16:
        return out->write(static_cast<uint16_t>(integer_));
    case PT_FLOAT:
        return out->write(floatOnWire(real_));
    case PT_DOUBLE:
        return out->write(doubleOnWire(real_));
    default:
        return out->write(static_cast<uint32_t>(integer_));
    }
}

Json::Value ParameterInstanceSimple::toJSON() const
{
    if (isReal())
        return Json::Value(real_);
    // The unsigned type needs its own branch: 4294967295 put through the signed cast would show up
    // as -1.
    if (model()->type_ == PT_UINT32)
        return Json::Value(static_cast<Json::UInt>(integer_));
    return Json::Value(static_cast<Json::Int>(integer_));
}

std::string ParameterInstanceSimple::toString() const
{
    // Nine digits for a float and seventeen for a double are enough to get the same value back
    // from the text. The price is visible rounding: a float 0.1 prints as 0.100000001.
    if (model()->type_ == PT_FLOAT)
        return realText(static_cast<float>(real_), 9);
    if (model()->type_ == PT_DOUBLE)
        return realText(real_, 17);
    return std::to_string(integer_);
}

bool ParameterInstanceRaw::parseHex(const std::string& text)
{
    // Each byte takes two characters, so odd lengths are refused and the limit is 131070
    // characters for 65535 bytes. Empty text is valid and gives no bytes.
    if (text.size() % 2 != 0 || text.size() > 2 * maxLength)
        return false;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2)
        bytes.push_back(static_cast<char>(hexPair(text[i], text[i + 1])));
    // The bytes are collected locally and moved in at the end, so refused text leaves the old
    // content.
    bytes_ = std::move(bytes);
    return true;
}

bool ParameterInstanceRaw::parse(const std::string& text)
{
    if (model()->representation_ == PR_HEX)
        return parseHex(text);
    // The limit keeps the size within the 16-bit length field that encode() writes.
    if (text.size() > maxLength)
        return false;
    bytes_ = text;
    return true;
}

bool ParameterInstanceRaw::parse(const Json::Value& value, int& event, std::string& error)
{
    if (!value.isString()) {
        event = Event::QUERY_JSON_PARSE_ERROR;
        error = "Expected a string type value bot got the value " + JsonHelper::streamForm(value);
        return false;
    }
    const std::string text = value.asString();
    return parse(text) || refuseText(text, event, error);
}

// The length comes first, then exactly that many bytes. A length of 0 is a valid empty value.
bool ParameterInstanceRaw::decodeWithin(IBuffer* in, DecodeBudget&)
{
    uint16_t length = 0;
    return in->read(length) && in->read(bytes_, length);
}

bool ParameterInstanceRaw::encode(OBuffer* out, int&, std::string&) const
{
    // The cast loses nothing for bytes that came from parse() or decodeWithin(), since both keep
    // to 65535 at most.
    return out->write(static_cast<uint16_t>(bytes_.size())) && out->write(bytes_);
}

Json::Value ParameterInstanceRaw::toJSON() const
{
    const std::string text = toString();
    // Passing both ends of the text keeps zero bytes inside it; a plain C string would stop at the
    // first one.
    return Json::Value(text.data(), text.data() + text.size());
}

std::string ParameterInstanceRaw::toString() const
{
    if (model()->representation_ != PR_HEX)
        return bytes_;
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes_.size());
    // The unsigned element type matters: a negative char shifted right would index outside the
    // digit table. The byte 0x0f gives "0f", so each byte always takes two digits.
    for (unsigned char byte : bytes_) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

// A list has no plain text form for input, so it can be filled only from JSON or the wire.
bool ParameterInstanceList::parse(const std::string&)
{
    return false;
}

bool ParameterInstanceList::parse(const Json::Value& value, int& event, std::string& error)
{
    if (!value.isArray()) {
        event = Event::QUERY_JSON_PARSE_ERROR;
        error = "Expected a json value of array type but got the following value " +
                (value.isString() ? value.asString() : JsonHelper::streamForm(value));
        return false;
    }
    for (const Json::Value& element : value) {
        // The group holds a bare pointer to the member definitions, so the model must outlive the
        // group.
        auto group = std::make_shared<ParameterInstanceContainer>(model()->members_.get());
        if (!group->parse(element, event, error))
            return false;
        append(group);
    }
    return true;
}

bool ParameterInstanceList::decodeWithin(IBuffer* in, DecodeBudget& budget)
{
    uint16_t count = 0;
    if (!in->read(count))
        return false;
    for (uint16_t i = 0; i < count; ++i) {
        // Taken before the group is created, so the cap limits allocations. It counts across
        // levels: 300 outer groups with 300 inner ones each would need 90300 and fail, although
        // each single count fits its field.
        if (!budget.takeGroup())
            return false;
        auto group = std::make_shared<ParameterInstanceContainer>(model()->members_.get());
        if (!group->decodeParameters(in, budget))
            return false;
        append(group);
    }
    return true;
}

bool ParameterInstanceList::encode(OBuffer* out, int& event, std::string& error) const
{
    // The size is tested before the cast, because 65536 groups would otherwise be announced as 0
    // and the reader would take the group data for the next parameter.
    if (groups_.size() > maxGroups || !out->write(static_cast<uint16_t>(groups_.size())))
        return false;
    for (const auto& group : groups_)
        if (!group->encodeParameters(out, event, error))
            return false;
    return true;
}

Json::Value ParameterInstanceList::toJSON() const
{
    Json::Value array(Json::arrayValue);
    for (const auto& group : groups_)
        array.append(group->toJSON());
    return array;
}

std::string ParameterInstanceList::toString() const
{
    return JsonHelper::streamForm(toJSON());
}

// ---- query ----

bool QueryInstance::parse(const Json::Value& document, int& event, std::string& error)
{
    // The document's type is tested first because looking up a key in a non-object is an error in
    // the library. On a const value a missing key yields null, so an absent "request" and an
    // explicit null end in the same message.
    const Json::Value& request =
        document.isObject() ? document["request"] : Json::Value::nullSingleton();
    if (request.isNull()) {
        event = Event::QUERY_JSON_PARSE_ERROR;
        error = "Could not find the key 'request' in the json request";
        return false;
    }
    // Tested here as well as in the container, since the container accepts anything when the query
    // has no parameters.
    if (!request.isObject()) {
        event = Event::QUERY_JSON_PARSE_ERROR;
        error = "Expected \"request\": <json object> but got a value of type: " +
                std::to_string(static_cast<int>(request.type()));
        return false;
    }
    if (!request_.parse(request, event, error)) {
        ZLOG_ERROR << "failed to parse json request object";
        return false;
    }
    return true;
}

// Can be called before a response has been decoded; "response" is then an empty object.
std::string QueryInstance::toJSON() const
{
    Json::Value result(Json::objectValue);
    result["request"] = request_.toJSON();
    result["response"] = response_.toJSON();
    return JsonHelper::streamForm(result);
}

} // namespace zarvo
