// The base of every message of the event framework: addressed to an automata
// by id, with a redirect id (the zink) used once when no automata has that id.
#pragma once

#include "framework/automataid.h"
#include "util/object_tracker.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <ostream>
#include <string>

class Automata;

class Message
{
public:
    Message(const AutomataId& automataId, const AutomataId& zinkAId);
    virtual ~Message();

    // A message that acts on its target by itself does so here and returns
    // true; otherwise the worker hands it to the target's event.
    virtual bool isExecuted(boost::shared_ptr<Message>& self, boost::shared_ptr<Automata>& automata);
    // The dynamic type name followed by both ids.
    virtual std::string toString() const;

    const AutomataId& getAutomataId() const { return automataId_; }
    void setAutomataId(const AutomataId& id) { automataId_ = id; }
    const AutomataId& getZink() const { return zinkAId_; }
    void setZink(const AutomataId& id) { zinkAId_ = id; }
    void resetZink() { zinkAId_ = AutomataId(); }
    bool isRedirected() const { return redirected_; }
    void setRedirected() { redirected_ = true; }

private:
    AutomataId automataId_;
    AutomataId zinkAId_;
    bool redirected_ = false;
    zarvo::ObjectTracker tracker_;
};

std::ostream& operator<<(std::ostream& os, const Message& message);

// A second base of messages that a network channel can send as bytes. Its
// objects are always destroyed through their Message base.
class SerializableMessage
{
public:
    // The byte count of the buffer that toBuffer returns.
    virtual uint32_t messageBufferSize() const = 0;
    virtual boost::shared_ptr<unsigned char[]> toBuffer() const = 0;

protected:
    ~SerializableMessage() = default;
};
