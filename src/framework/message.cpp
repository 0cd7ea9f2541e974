/*
 * Supplies the message defaults: no self-execution, and streaming through the virtual toString, so
 * a base reference prints the derived text.
 */
#include "framework/message.h"

#include <sstream>
#include <typeinfo>

Message::Message(const AutomataId& automataId, const AutomataId& zinkAId)
    : automataId_(automataId), zinkAId_(zinkAId), tracker_("Message")
{
}

Message::~Message() = default;

bool Message::isExecuted(boost::shared_ptr<Message>&, boost::shared_ptr<Automata>&) { return false; }

std::string Message::toString() const
{
    std::ostringstream os;
    // The name's spelling depends on the compiler, so it suits logs, not comparisons.
    os << typeid(*this).name() << " automataId_=" << automataId_ << " zinkAId_=" << zinkAId_;
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const Message& message) { return os << message.toString(); }
