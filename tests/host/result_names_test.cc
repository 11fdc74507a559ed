#include <cctype>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/result_names.h"

namespace {

/* "Opendir_result" gives "OPENDIR_": the prefix every value's name has. */
std::string prefix_of(std::string const &enumeration) {
    std::string prefix = enumeration.substr(0, enumeration.find('_'));
    // The cast to unsigned char matters because toupper() is undefined for negative values other
    // than EOF.
    for (char &c : prefix)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return prefix + '_';
}

/* Each value prints its name, names and values are distinct, a value not listed prints its number.
 */
template <typename E>
void check_names(std::string const &enumeration) {
    SCOPED_TRACE(enumeration);
    std::set<std::uint32_t> values;
    std::set<std::string> names;
    // E{} only selects the overload of results_of(); its value is not used.
    for (Result_entry<E> const &entry : results_of(E{})) {
        EXPECT_EQ(name_of(entry.value), entry.name);
        EXPECT_EQ(std::string(entry.name).rfind(prefix_of(enumeration), 0), 0u) << entry.name;
        EXPECT_TRUE(values.insert(entry.value).second) << entry.name;
        EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
        EXPECT_EQ(std::string(entry.name).find("_OK") != std::string::npos, entry.error == 0)
            << entry.name << " is a success exactly when its errno is 0";
    }
    // Finds the smallest number that is not in the table: values 0, 1 and 2 would give 3.
    std::uint32_t unlisted = 0;
    while (values.count(unlisted))
        ++unlisted;
    EXPECT_EQ(name_of(static_cast<E>(unlisted)), std::to_string(unlisted));
    EXPECT_EQ(result_entry(static_cast<E>(unlisted)), nullptr);
}

TEST(Result_names, every_value_of_every_result_enumeration_prints_its_own_name) {
    unsigned enumerations = 0;
#define VFS_RESULTS(ENUMERATION)                                                                   \
    check_names<Vfs::ENUMERATION>(#ENUMERATION);                                                   \
    ++enumerations;
// The rows for single values expand to nothing, since check_names() gets them from results_of().
#define VFS_RESULT(NAME, VALUE, ERRNO)
#define VFS_RESULTS_END
#include <vfs/results.def>
    // Notices an enumeration added to or dropped from the list.
    EXPECT_EQ(enumerations, 11u);
}

TEST(Result_names, node_types_and_access_flags_print_as_stat_shows_them) {
    EXPECT_EQ(name_of(Vfs::DIRECTORY), "DIRECTORY");
    EXPECT_EQ(name_of(Vfs::DATA_FILE), "DATA_FILE");
    EXPECT_EQ(name_of(static_cast<Vfs::Node_type>(1)), "1");
    EXPECT_EQ(rwx_of({true, false, true}), "r-x");
}

} // namespace
