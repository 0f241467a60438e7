// Whether a hidden entry is a dead run's leftover: the same decision on every platform.
#include "conversion/leftovers.hpp"

namespace prtconv {

leftover_step decide_leftover(const leftover_facts& facts, bool staged) {
    if (!facts.marked) return leftover_step::leave;
    if (facts.holdable && facts.held) return leftover_step::leave;
    if (!facts.maker_gone) return leftover_step::leave;
    return staged ? leftover_step::remove : leftover_step::give_back;
}

}  // namespace prtconv
