// Decides what a device URL asks for: a query on the device, the generic
// form of a query, a template or static file of the device's HTML driver,
// the driver's default page, or nothing that exists. Writes nothing, never
// fails.
#pragma once

#include "app/client/impl/uzarvo/html_device_driver.h"

#include <memory>
#include <string>

class PostDataReceiverInterface;

namespace zarvo {

class SessionInterface;

class RequestClassifier
{
public:
    enum Kind {
        DEVICE_REQUEST = 0,
        SHOW_FORM = 1,
        SHOW_TEMPLATE = 2,
        SHOW_STATIC_DATA = 3,
        SHOW_QUERY_LIST = 4,
        NO_MATCH = 5,
    };

    // doClassify, then the trace line naming the kind.
    static int classify(const std::shared_ptr<SessionInterface>& session, const std::string& url,
                        PostDataReceiverInterface* postData);
    // A POST, or a device without a driver, goes to the device; the other
    // rules need the driver. postData may be null.
    static int doClassify(const std::shared_ptr<SessionInterface>& session, const std::string& url,
                          PostDataReceiverInterface* postData);
    // The rules that follow once the request is not a POST and the device
    // has a driver: query list, form, query, template, static file, no match.
    static int classifyForDriver(const HtmlDeviceDriverPtr& driver, const std::string& url);
    // Whether name (a URL path, leading "/" kept) exists in the driver's
    // static directory. A name with a ".." component never does: it would
    // reach another driver's or a skin's files.
    static bool htmlDDHasStaticFile(const HtmlDeviceDriverPtr& driver, const std::string& name);
};

} // namespace zarvo
