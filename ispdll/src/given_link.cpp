// A session over a link a program brought (isp::openSessionOver()).
#include <utility>

#include "ispdll.h"
#include "ispdll/src/links.h"

namespace isp {

namespace {

// Nothing comes to a single link: a wait ends at once, with nothing new.
class NoArrivals : public Links::Watch {
public:
    bool wait(std::chrono::steady_clock::time_point) override { return false; }
};

class GivenLink : public Links {
public:
    explicit GivenLink(std::unique_ptr<Transport> link)
        : link_(std::move(link)), itself_{link_->where(), link_->serial(), link_->emulated()} {}

    std::vector<Attached> attached(Notes *, LookNotes *) override { return {itself_}; }
    std::unique_ptr<Transport> open(const Attached &controller, Notes *notes) override {
        if (!link_) notes->add(ISP_ERR_NO_DEVICE, controller.where, "the link was let go: a session over it connects once");
        return std::move(link_);
    }
    std::unique_ptr<Watch> watch(LookNotes *, bool) override { return std::make_unique<NoArrivals>(); }

private:
    std::unique_ptr<Transport> link_;
    const Attached itself_;
};

}  // namespace

std::unique_ptr<Links> givenLink(std::unique_ptr<Transport> link) { return std::make_unique<GivenLink>(std::move(link)); }

}  // namespace isp
