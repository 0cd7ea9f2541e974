// FramingStreamManagerCFactory: where a framing gets its stream manager. The
// creator is FramingStreamManagerC::create unless a test replaces it; an
// empty creator makes no manager, and create then gives an empty pointer,
// which a framing takes as "no stream manager".
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

namespace zarvo {

class FramingStreamManager;

class FramingStreamManagerCFactory
{
public:
    typedef boost::function<boost::shared_ptr<FramingStreamManager>(const std::string& name, bool clientRole)>
        Creator;

    static boost::shared_ptr<FramingStreamManager> create(const std::string& name, bool clientRole);
    // Installs creator and returns the one it replaces.
    static Creator setCreator(Creator creator);
};

} // namespace zarvo
