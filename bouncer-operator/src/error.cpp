/*
 * Boxes finalizer errors and renders any Error as text, recursing where a finalizer error carries
 * another Error.
 */
#include "error.hpp"

namespace bouncer {

// The heap box breaks a type cycle: FinalizerError is built from Error, which is still incomplete
// where the variant is declared.
Error Error::finalizer(FinalizerError e) { return Error{Finalizer{std::make_unique<FinalizerError>(std::move(e))}}; }

std::string Error::text() const {
    struct Visit {
        // The client's own text already says "kubernetes error: ...".
        std::string operator()(const Kube& k) const { return k.error.text(); }
        std::string operator()(const Finalizer& f) const {
            // The pointer is null in a moved-from Error.
            if (!f.error) return "finalizer error";
            return "finalizer error: " + f.error->text([](const Error& e) { return e.text(); },
                                                       [](const kube::Error& e) { return e.text(); });
        }
        std::string operator()(const Db& d) const { return "database error: " + d.text; }
        std::string operator()(const MissingField& m) const { return "missing field: " + m.text; }
        std::string operator()(const Serialization& s) const { return "serialization error: " + s.text; }
    };
    // A new variant alternative without an overload in Visit fails to compile.
    return std::visit(Visit{}, value);
}

}  // namespace bouncer
