// The format table and what reads it: every id has one row under its own
// name, each format's files are named, and the command line takes a format
// only in the commands its row names (with the messages made of the table).
#include <gtest/gtest.h>

#include <set>

#include "formats/format_table.h"
#include "pimout/export_services.h"
#include "test_cli_run.h"

TEST(FormatTable, EveryIdHasOneNamedRow) {
  const FormatId ids[] = {FormatId::kMsg,  FormatId::kEml,  FormatId::kIcs,    FormatId::kVcf,
                          FormatId::kAuto, FormatId::kMbox, FormatId::kMaildir};
  ASSERT_EQ(FormatTable().size(), std::size(ids));
  std::set<std::string> names;
  for (FormatId id : ids) {
    const FormatInfo& f = Format(id);
    EXPECT_EQ(f.id, id);
    EXPECT_TRUE(names.insert(f.name).second) << f.name;
    EXPECT_EQ(FindFormat(f.name), &f);
    if (f.placement == Placement::kPerItem) {
      // Item files are named with the first extension; a service writes them.
      ASSERT_FALSE(f.extensions.empty()) << f.name;
      EXPECT_EQ(ExportExtension(id), f.extensions.front());
      EXPECT_NE(MakeExportService(id, "cfb", 1252), nullptr) << f.name;
    } else {
      EXPECT_EQ(f.uses, unsigned{kUseExtractAll}) << f.name;  // mail folders: --all alone
    }
  }
  EXPECT_EQ(FindFormat("MSG"), nullptr);
  EXPECT_EQ(FindFormat(""), nullptr);
  EXPECT_EQ(FindFormat("mbox", kUseExtractItem), nullptr);
  EXPECT_EQ(FindFormat("msg", kUseConvert), nullptr);
  EXPECT_EQ(FindFormat("auto", kUseModuleItem), nullptr);
  EXPECT_EQ(JoinFormatNames(FormatNames(kUseModuleItem)), "msg, eml, ics or vcf");
}

TEST(FormatTable, CommandLineTakesEachFormatWhereItsRowSays) {
  const std::string out = TempPath("out");
  struct {
    std::vector<std::string> args;
    const char* message;  // "" when the options are taken (the store is then missing)
  } cases[] = {
      {{"extract", "--format", "pdf", "--item", "1", "a.pst"},
       "--format needs msg, eml, ics, vcf, auto, mbox or maildir"},
      {{"extract", "--format", "Eml", "--item", "1", "a.pst"}, "--format needs"},
      {{"extract", "--format", "mbox", "--item", "1", "a.pst"}, "--format mbox goes with --all"},
      {{"extract", "--format", "maildir", "--item", "1", "a.pst"},
       "--format maildir goes with --all"},
      {{"extract", "--all", "-o", out, "--format", "eml", "--folder-root", "store", "a.pst"},
       "--folder-root goes with --all and --format auto, mbox or maildir"},
      {{"extract", "--all", "-o", out, "--format", "maildir", "--folder-root", "store", "a.pst"},
       ""},
      {{"extract", "--format", "vcf", "--item", "1", "a.pst"}, ""},
      {{"convert", "--format", "msg", "a.msg"}, "--format needs eml, ics, vcf or auto"},
      {{"convert", "--format", "mbox", "a.msg"}, "--format needs eml, ics, vcf or auto"},
  };
  for (const auto& c : cases) {
    const CliResult r = RunCli(c.args);
    const std::string shown = c.args[0] + " " + c.args[1] + " " + c.args[2];
    if (*c.message != '\0') {
      EXPECT_EQ(r.code, 2) << shown;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << ": " << r.err;
    } else {
      EXPECT_NE(r.code, 2) << shown << ": " << r.err;
    }
  }
}
