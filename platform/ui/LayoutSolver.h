#pragma once

// The linear program under layout constraints. Variables are free (any sign) and start at
// their current values. Each row is a linear relation
//     sum(coefficient x variable) + constant   (=, >=, <=)   0
// in a rank; rank 0 comes first. The solver minimises the weighted violation of the rows of
// rank 0, then that of rank 1 without worsening rank 0, and so on: a lower rank always wins
// over any amount of a higher one. Last, it minimises the total change of the variables, so
// that what the rows leave open keeps its current value.
//
// The method is a dense simplex on a tableau with one objective row per rank. Every row is
// soft (it has error variables), so the starting basis is feasible and no first phase is
// needed. A pivot cap bounds the work; at the cap the best point found so far is returned.

#include <cstddef>
#include <utility>
#include <vector>

namespace platform::ui {

enum class LayoutRelation { LessThanOrEqual, Equal, GreaterThanOrEqual };

class LayoutSolver {
public:
    struct Term {
        size_t variable;
        double coefficient;
    };
    struct Result {
        std::vector<double> values;
        // Per row, by how much it is not met (0 when it holds).
        std::vector<double> violations;
        bool converged { true };
    };

    size_t addVariable(double current);
    // Returns the row's index. `weight` scales the row's violation within its rank.
    size_t addRow(std::vector<Term>, double constant, LayoutRelation, size_t rank, double weight = 1);

    size_t variableCount() const { return m_current.size(); }
    size_t rowCount() const { return m_rows.size(); }

    Result solve() const;

private:
    struct Row {
        std::vector<Term> terms;
        double constant { 0 };
        LayoutRelation relation { LayoutRelation::Equal };
        size_t rank { 0 };
        double weight { 1 };
    };

    std::vector<double> m_current;
    std::vector<Row> m_rows;
};

}
