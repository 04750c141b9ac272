/*
 * Supplies the fixed answers that identify this transition, and clones by making a fresh object,
 * which is enough because an instance carries no data to copy.
 */
#include "Spindle/CrossDissolve.h"

namespace Spindle {

Vesk::InterfaceRef<ITransition> CrossDissolve::Create() { return Vesk::CreateCounted<ITransition, CrossDissolve>(); }

Brio::MediaType CrossDissolve::GetMediaType() { return Brio::kMediaType_Video; }

std::u16string CrossDissolve::GetDisplayName() { return u"Cross Dissolve"; }

tessel::ImmutableString CrossDissolve::GetIdentifier() { return tessel::ImmutableString::CreateDynamic(kMatchName); }

Vesk::InterfaceRef<ITransition> CrossDissolve::Clone() { return Create(); }

}  // namespace Spindle
