#pragma once
// Rank-1 constraint systems: each constraint reads A × B = C for three linear combinations of the
// variables. The constant variable `One` is public input 0; further public inputs and witnesses
// are numbered in allocation order, each kind on its own.
//
// A system is built in one of two modes. In setup mode values are ignored (allocations never
// fail and the system records only its shape). In proving mode every allocation must carry a
// value; an absent one fails with the missing-assignment error (`kAssignmentMissing`).
// Not thread-safe; a circuit is synthesised on one thread.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "crypto/bls/fr.h"

namespace vorn::crypto::groth16 {

using bls::Fr;

inline constexpr std::string_view kAssignmentMissing = "an assignment for a variable could not be computed";

struct Variable {
    enum class Kind : uint8_t { Input, Witness };
    Kind kind = Kind::Input;
    uint32_t index = 0;  // Input 0 is One
    bool operator==(const Variable&) const = default;
};

class LinearCombination {
  public:
    LinearCombination() = default;
    LinearCombination(Variable v) : terms_{{v, Fr::one()}} {}  // NOLINT: a variable is a combination
    static LinearCombination constant(const Fr& c);

    LinearCombination& add(const Fr& coeff, Variable v);
    LinearCombination operator+(const LinearCombination& o) const;
    LinearCombination operator-(const LinearCombination& o) const;
    LinearCombination operator*(const Fr& k) const;

    const std::vector<std::pair<Variable, Fr>>& terms() const { return terms_; }

  private:
    std::vector<std::pair<Variable, Fr>> terms_;
};

LinearCombination operator*(const Fr& k, Variable v);

struct Constraint {
    LinearCombination a, b, c;
};

class ConstraintSystem {
  public:
    enum class Mode { Setup, Prove };

    explicit ConstraintSystem(Mode mode);

    static Variable one() { return {Variable::Kind::Input, 0}; }
    Mode mode() const { return mode_; }

    Result<Variable> alloc_input(std::optional<Fr> value);
    Result<Variable> alloc_witness(std::optional<Fr> value);
    void enforce(LinearCombination a, LinearCombination b, LinearCombination c);

    // Public inputs including One.
    size_t num_inputs() const { return inputs_.size(); }
    size_t num_witnesses() const { return witnesses_.size(); }
    size_t num_constraints() const { return constraints_.size(); }
    const std::vector<Constraint>& constraints() const { return constraints_; }
    // Values (zero in setup mode). inputs()[0] is One.
    const std::vector<Fr>& inputs() const { return inputs_; }
    const std::vector<Fr>& witnesses() const { return witnesses_; }

    Fr value(Variable v) const {
        return v.kind == Variable::Kind::Input ? inputs_[v.index] : witnesses_[v.index];
    }
    Fr eval(const LinearCombination& lc) const;
    // Index of the first constraint the values violate (proving mode), if any.
    std::optional<size_t> first_unsatisfied() const;

  private:
    Mode mode_;
    std::vector<Fr> inputs_;
    std::vector<Fr> witnesses_;
    std::vector<Constraint> constraints_;
};

}  // namespace vorn::crypto::groth16
