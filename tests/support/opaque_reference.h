// A distinct shared reference to a type that is only declared, for tests of
// code that stores, compares and hands on such references without using the
// object behind them. Never dereference it.
#pragma once

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

namespace zarvo {

template <class T>
boost::shared_ptr<T> opaqueReference()
{
    auto owner = boost::make_shared<char>(0);
    return boost::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
}

} // namespace zarvo
