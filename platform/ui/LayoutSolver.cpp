/*
 * Solves the rows and variables collected by LayoutSolver with a dense lexicographic simplex.
 * solve() splits each variable into an increase column and a decrease column, and gives each row
 * two columns of its own, so every row starts with a unit basic column and a non-negative
 * right-hand side. Tableau::optimize then runs once per objective, lowest rank first and total
 * change last, all sharing one pivot budget. Values and violations are then read off the final
 * basis.
 */
#include "platform/ui/LayoutSolver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

namespace platform::ui {

namespace {

// Entries at or below this count as zero in the ratio test. A leaving row whose right-hand side is
// at or below it makes a degenerate pivot, which moves nothing.
constexpr double kPivotTolerance = 1e-10;
// Only a reduced cost below minus this may enter, and only one above it on an earlier objective
// locks a column.
constexpr double kCostTolerance = 1e-9;
// Degenerate pivots in a row after which entering columns are chosen by Bland's rule,
// which cannot cycle.
constexpr size_t kDegenerateStreakForBland = 20;

// A row-major constraint matrix with one right-hand side and one basic column per row, plus costs
// and reduced costs for each objective.
class Tableau {
public:
    Tableau(size_t rows, size_t columns, size_t objectives)
        : m_rows(rows)
        , m_columns(columns)
        , m_cells(rows * columns, 0)
        , m_rhs(rows, 0)
        , m_basis(rows, 0)
        , m_costs(objectives, std::vector<double>(columns, 0))
        , m_reduced(objectives, std::vector<double>(columns, 0))
    {
    }

    double& at(size_t row, size_t column) { return m_cells[row * m_columns + column]; }
    double& rhs(size_t row) { return m_rhs[row]; }
    void setBasis(size_t row, size_t column) { m_basis[row] = column; }
    void setCost(size_t objective, size_t column, double cost) { m_costs[objective][column] = cost; }

    // Reduced costs for the starting basis.
    void price()
    {
        // Reduced cost is the cost minus, for each row, its basic column's cost times that row.
        // This holds because every starting basic column is a unit column that appears in its own
        // row only.
        for (size_t k = 0; k < m_costs.size(); ++k) {
            m_reduced[k] = m_costs[k];
            for (size_t r = 0; r < m_rows; ++r) {
                double basic = m_costs[k][m_basis[r]];
                if (basic == 0)
                    continue;
                for (size_t j = 0; j < m_columns; ++j)
                    m_reduced[k][j] -= basic * m_cells[r * m_columns + j];
            }
        }
    }

    // Lowers objective k as far as it goes without raising any earlier one. Returns false
    // when the pivot budget ran out.
    bool optimize(size_t k, size_t& budget)
    {
        // No shortcut at a zero value: the later objectives rely on every reduced cost of
        // this one being non-negative, which marks the columns that must stay at zero.
        size_t degenerateStreak = 0;
        while (true) {
            // Takes the most negative reduced cost, or, after a degenerate streak, the first
            // allowed improving column.
            auto entering = chooseEntering(k, degenerateStreak >= kDegenerateStreakForBland);
            if (!entering)
                return true;
            auto leaving = chooseLeaving(*entering);
            if (!leaving)
                return true; // Unbounded cannot happen with non-negative costs; stop safely.
            // Checked only once a pivot is really needed, so an objective already at its optimum
            // returns true even at zero budget.
            if (budget == 0)
                return false;
            --budget;
            degenerateStreak = m_rhs[*leaving] <= kPivotTolerance ? degenerateStreak + 1 : 0;
            pivot(*leaving, *entering);
        }
    }

    std::vector<double> columnValues() const
    {
        std::vector<double> values(m_columns, 0);
        for (size_t r = 0; r < m_rows; ++r)
            values[m_basis[r]] = m_rhs[r];
        return values;
    }

private:
    bool allowed(size_t k, size_t column) const
    {
        // A column with a positive reduced cost on an earlier objective would raise that objective
        // if it entered, so it stays at zero.
        for (size_t l = 0; l < k; ++l) {
            if (m_reduced[l][column] > kCostTolerance)
                return false;
        }
        return true;
    }

    std::optional<size_t> chooseEntering(size_t k, bool bland) const
    {
        std::optional<size_t> best;
        double bestCost = -kCostTolerance;
        for (size_t j = 0; j < m_columns; ++j) {
            double cost = m_reduced[k][j];
            if (cost >= bestCost || !allowed(k, j))
                continue;
            best = j;
            if (bland)
                break;
            bestCost = cost;
        }
        return best;
    }

    std::optional<size_t> chooseLeaving(size_t column) const
    {
        std::optional<size_t> best;
        double bestRatio = 0;
        for (size_t r = 0; r < m_rows; ++r) {
            double a = m_cells[r * m_columns + column];
            if (a <= kPivotTolerance)
                continue;
            double ratio = m_rhs[r] / a;
            // Minimum ratio. Ratios within 1e-12 tie, and the tie goes to the row whose basic
            // column has the lower index, as Bland's rule needs.
            if (!best || ratio < bestRatio - 1e-12 || (ratio <= bestRatio + 1e-12 && m_basis[r] < m_basis[*best])) {
                best = r;
                bestRatio = ratio;
            }
        }
        return best;
    }

    void pivot(size_t row, size_t column)
    {
        double* pivotRow = &m_cells[row * m_columns];
        double scale = 1 / pivotRow[column];
        for (size_t j = 0; j < m_columns; ++j)
            pivotRow[j] *= scale;
        pivotRow[column] = 1;
        m_rhs[row] *= scale;
        for (size_t r = 0; r < m_rows; ++r) {
            if (r == row)
                continue;
            double* target = &m_cells[r * m_columns];
            double factor = target[column];
            if (factor == 0)
                continue;
            for (size_t j = 0; j < m_columns; ++j)
                target[j] -= factor * pivotRow[j];
            target[column] = 0;
            // Clamped because round-off could leave a basic value slightly negative, outside the
            // columns' non-negative range.
            m_rhs[r] = std::max(0.0, m_rhs[r] - factor * m_rhs[row]);
        }
        // Every objective is updated, not only the one being lowered, so earlier ones keep locking
        // columns and later ones start from this basis.
        for (auto& reduced : m_reduced) {
            double factor = reduced[column];
            if (factor == 0)
                continue;
            for (size_t j = 0; j < m_columns; ++j)
                reduced[j] -= factor * pivotRow[j];
            reduced[column] = 0;
        }
        m_basis[row] = column;
    }

    size_t m_rows;
    size_t m_columns;
    std::vector<double> m_cells;
    std::vector<double> m_rhs;
    std::vector<size_t> m_basis;
    std::vector<std::vector<double>> m_costs;
    std::vector<std::vector<double>> m_reduced;
};

}

size_t LayoutSolver::addVariable(double current)
{
    m_current.push_back(std::isfinite(current) ? current : 0);
    return m_current.size() - 1;
}

size_t LayoutSolver::addRow(std::vector<Term> terms, double constant, LayoutRelation relation, size_t rank, double weight)
{
    m_rows.push_back({ std::move(terms), constant, relation, rank, weight > 0 ? weight : 1 });
    return m_rows.size() - 1;
}

LayoutSolver::Result LayoutSolver::solve() const
{
    // Ranks may be sparse: objective k is the k-th distinct rank, the last one the change.
    std::map<size_t, size_t> objectiveOfRank;
    // Example: ranks 0, 3 and 7 become objectives 0, 1 and 2, and the change objective is 3; with
    // no rows the change objective is 0.
    for (auto& row : m_rows)
        objectiveOfRank.emplace(row.rank, 0);
    size_t objectiveCount = 0;
    for (auto& [rank, objective] : objectiveOfRank)
        objective = objectiveCount++;
    size_t changeObjective = objectiveCount++;

    // Columns: each variable's increase and decrease, then per row its slack and errors.
    size_t variables = m_current.size();
    // Variable v equals current + column 2v - column 2v+1, so a free variable fits the
    // non-negative columns.
    size_t columns = 2 * variables;
    struct RowColumns {
        size_t first;
        size_t second;
    };
    std::vector<RowColumns> rowColumns;
    for (size_t i = 0; i < m_rows.size(); ++i) {
        rowColumns.push_back({ columns, columns + 1 });
        columns += 2;
    }

    Tableau tableau(m_rows.size(), columns, objectiveCount);
    for (size_t v = 0; v < variables; ++v) {
        // Cost 1 on both halves makes the last objective the sum of absolute changes.
        tableau.setCost(changeObjective, 2 * v, 1);
        tableau.setCost(changeObjective, 2 * v + 1, 1);
    }
    // Rows whose numbers overflow cannot be solved; they are left out and reported unmet.
    std::vector<bool> leftOut(m_rows.size(), false);
    for (size_t i = 0; i < m_rows.size(); ++i) {
        auto& row = m_rows[i];
        double value = row.constant;
        bool finite = std::isfinite(value);
        for (auto& term : row.terms) {
            finite = finite && term.variable < variables && std::isfinite(term.coefficient);
            if (finite)
                value += term.coefficient * m_current[term.variable];
        }
        auto [first, second] = rowColumns[i];
        if (!finite || !std::isfinite(value)) {
            leftOut[i] = true;
            // A left-out row keeps only its own first column, basic at zero and with no cost, so
            // it never leaves or enters and bounds nothing.
            tableau.at(i, first) = 1;
            tableau.setBasis(i, first);
            continue;
        }
        for (auto& term : row.terms) {
            // The row becomes its current value plus coefficient x (increase - decrease) for each
            // term.
            tableau.at(i, 2 * term.variable) += term.coefficient;
            tableau.at(i, 2 * term.variable + 1) -= term.coefficient;
        }
        // Equal: expression + under - over = 0, both errors.
        // Greater: expression - slack + under = 0.  Less: expression + slack - over = 0.
        size_t objective = objectiveOfRank[row.rank];
        switch (row.relation) {
        case LayoutRelation::Equal:
            tableau.at(i, first) = 1;
            tableau.at(i, second) = -1;
            tableau.setCost(objective, first, row.weight);
            tableau.setCost(objective, second, row.weight);
            break;
        case LayoutRelation::GreaterThanOrEqual:
            tableau.at(i, first) = -1; // slack
            tableau.at(i, second) = 1;
            tableau.setCost(objective, second, row.weight);
            break;
        case LayoutRelation::LessThanOrEqual:
            tableau.at(i, first) = 1; // slack
            tableau.at(i, second) = -1;
            tableau.setCost(objective, second, row.weight);
            break;
        }
        // A >= row at value 5 gives rhs -5, so the row is negated and its slack, now +1, starts
        // basic at 5. At value -3, rhs is 3 and the under error starts basic at 3, so the row
        // starts violated by 3.
        double rhs = -value;
        if (rhs < 0) {
            for (size_t j = 0; j < columns; ++j)
                tableau.at(i, j) = -tableau.at(i, j);
            rhs = -rhs;
        }
        tableau.rhs(i) = rhs;
        // Whichever of the row's own columns now has +1 starts in the basis.
        tableau.setBasis(i, tableau.at(i, first) > 0 ? first : second);
    }
    tableau.price();

    Result result;
    // Shared by all objectives: 10 rows and 4 variables give 28 columns and 50 x 38 + 1000 = 2900
    // pivots.
    size_t budget = 50 * (m_rows.size() + columns) + 1000;
    // Stops at the first objective that runs out. The basis then still meets every row through its
    // errors, so its values are returned with converged false.
    for (size_t k = 0; k < objectiveCount && result.converged; ++k)
        result.converged = tableau.optimize(k, budget);

    auto values = tableau.columnValues();
    result.values.resize(variables);
    for (size_t v = 0; v < variables; ++v)
        result.values[v] = m_current[v] + values[2 * v] - values[2 * v + 1];
    result.violations.resize(m_rows.size());
    for (size_t i = 0; i < m_rows.size(); ++i) {
        auto [first, second] = rowColumns[i];
        if (leftOut[i]) {
            result.violations[i] = std::numeric_limits<double>::infinity();
            continue;
        }
        switch (m_rows[i].relation) {
        case LayoutRelation::Equal:
            // An equality counts both errors; an inequality counts only its error column, since
            // its slack may be any non-negative amount.
            result.violations[i] = values[first] + values[second];
            break;
        case LayoutRelation::GreaterThanOrEqual:
        case LayoutRelation::LessThanOrEqual:
            result.violations[i] = values[second];
            break;
        }
    }
    return result;
}

}
