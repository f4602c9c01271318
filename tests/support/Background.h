#pragma once

#include <algorithm>
#include <vector>

namespace pump::test {

// A test helper with sockets or pipes of its own (the scripted broker, a
// subscriber reading mosquitto_sub) does its work whenever a test waits:
// every waiting helper, on whichever loop it turns, serves all helpers alive
// on each turn. Nothing runs behind the test's back, on another thread or
// inside a call that does not wait.
class Background
{
public:
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Does what has come in for every helper, without waiting for more.
    static void serveAll()
    {
        // A helper may come or go while another one is served.
        const std::vector<Background*> now = all();
        for (Background* helper : now) {
            if (std::find(all().begin(), all().end(), helper) != all().end())
                helper->serve();
        }
    }

protected:
    Background() { all().push_back(this); }
    virtual ~Background() { all().erase(std::find(all().begin(), all().end(), this)); }

    virtual void serve() = 0;

private:
    static std::vector<Background*>& all()
    {
        static std::vector<Background*> helpers;
        return helpers;
    }
};

} // namespace pump::test
