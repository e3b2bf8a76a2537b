/*
 * Represents linear combinations as plain term lists and records constraints over them next to the
 * values of the variables. Allocation appends to one of two value vectors and returns the index as
 * the variable, enforce stores its three combinations unevaluated, and eval looks the values up
 * later. A combination therefore has meaning only for the system that allocated its variables.
 */
#include "crypto/groth16/constraint_system.h"

namespace vorn::crypto::groth16 {

LinearCombination LinearCombination::constant(const Fr& c) {
    LinearCombination lc;
    lc.terms_.emplace_back(ConstraintSystem::one(), c);
    return lc;
}

LinearCombination& LinearCombination::add(const Fr& coeff, Variable v) {
    // Terms are not merged: 2·x added to 3·x stays two entries, and whoever reads terms() must sum
    // them, as eval does.
    terms_.emplace_back(v, coeff);
    return *this;
}

LinearCombination LinearCombination::operator+(const LinearCombination& o) const {
    LinearCombination out = *this;
    out.terms_.insert(out.terms_.end(), o.terms_.begin(), o.terms_.end());
    return out;
}

LinearCombination LinearCombination::operator-(const LinearCombination& o) const {
    return *this + o * -Fr::one();
}

LinearCombination LinearCombination::operator*(const Fr& k) const {
    LinearCombination out = *this;
    for (auto& t : out.terms_) t.second *= k;
    return out;
}

LinearCombination operator*(const Fr& k, Variable v) {
    return LinearCombination(v) * k;
}

ConstraintSystem::ConstraintSystem(Mode mode) : mode_(mode) {
    // One fills slot 0 in both modes, so the first allocated input gets index 1.
    inputs_.push_back(Fr::one());
}

Result<Variable> ConstraintSystem::alloc_input(std::optional<Fr> value) {
    if (mode_ == Mode::Prove && !value) return fail(std::string(kAssignmentMissing));
    // The slot is pushed in setup mode too, so a circuit gets the same indices in both modes.
    inputs_.push_back(mode_ == Mode::Prove ? *value : Fr());
    return Variable{Variable::Kind::Input, static_cast<uint32_t>(inputs_.size() - 1)};
}

Result<Variable> ConstraintSystem::alloc_witness(std::optional<Fr> value) {
    if (mode_ == Mode::Prove && !value) return fail(std::string(kAssignmentMissing));
    witnesses_.push_back(mode_ == Mode::Prove ? *value : Fr());
    return Variable{Variable::Kind::Witness, static_cast<uint32_t>(witnesses_.size() - 1)};
}

void ConstraintSystem::enforce(LinearCombination a, LinearCombination b, LinearCombination c) {
    constraints_.push_back({std::move(a), std::move(b), std::move(c)});
}

Fr ConstraintSystem::eval(const LinearCombination& lc) const {
    // The sum starts from the default element, so an empty combination evaluates to zero.
    Fr acc;
    for (const auto& [v, k] : lc.terms()) acc += value(v) * k;
    return acc;
}

std::optional<size_t> ConstraintSystem::first_unsatisfied() const {
    for (size_t i = 0; i < constraints_.size(); ++i) {
        const auto& c = constraints_[i];
        if (!(eval(c.a) * eval(c.b) == eval(c.c))) return i;
    }
    return std::nullopt;
}

}  // namespace vorn::crypto::groth16
