// Rows of the table of merges beside git (see merge_table.h).
#include "merge_table.h"

namespace merge_table {

std::vector<TableRow> rows_b() {
  const std::string &text = kText, &here = kHere, &there = kThere;
  return {
    // Theirs' move meets mine's deletion of the file as a conflict, as anywhere else; mine put a
    // folder of the file's name in its place, which the move written again from there took
    // into the replacement with the file's bytes written onto it (the merge failed with "Is a
    // directory"; moved only, the merge was about to commit it).
    {"a file replaced by a folder there and another moved into it and edited, both deleted here and a folder "
     "made in the other's name",
     {write("src/r.txt", "r\n"), write("src/d.bin", "1\n2\n3\n4\n5\n6\n7\n8\n"), write("g", "g\n")},
     {remove("src/r.txt"), move("src/d.bin", "src/r.txt/D.bin"),
      write("src/r.txt/D.bin", "1\n2\n3\n4\n5\n6\n7\n8\n9\n")},
     {remove("src/r.txt"), remove("src/d.bin"), write("src/d.bin/w.txt", "w\n")},
     {"src/r.txt/D.bin"}, GitMerge::Renames, true,
     {{"src/r.txt/D.bin~theirs", "f:1\n2\n3\n4\n5\n6\n7\n8\n9\n"}, {"src/d.bin/w.txt", "f:w\n"}}},
    {"a file replaced by a folder there and another moved into it, both deleted here and a folder made in the "
     "other's name",
     {write("src/r.txt", "r\n"), write("src/d.bin", text), write("g", "g\n")},
     {remove("src/r.txt"), move("src/d.bin", "src/r.txt/d.bin")},
     {remove("src/r.txt"), remove("src/d.bin"), write("src/d.bin/w.txt", "w\n")},
     {"src/r.txt/d.bin"}, GitMerge::Renames, true,
     {{"src/r.txt/d.bin~theirs", "f:" + text}, {"src/d.bin/w.txt", "f:w\n"}}},
    // Theirs deleted the folder and moved another into its name in another case, with a file
    // in the name of mine's file in another case; mine's change of that file keeps the folder
    // and meets the deletion as a conflict. The new file is no version of mine's: it meets it
    // in that conflict, beside it as theirs'. Written apart, it stood on the disk beside mine's
    // file in the other spelling while the staged state held one file there, and the abort
    // left it behind.
    {"a folder deleted there and another moved into its name in another case with a file of another's name in "
     "another case, that file's mode changed here",
     {write("src/e.txt", "e\n"), write("d/t/E.txt", "new\n"), write("g", "g\n")},
     {remove("src"), move("d/t", "Src")}, {exec("src/e.txt")}, {"src/e.txt"}, GitMerge::Renames, true,
     {{"src/e.txt~theirs", "f:new\n"}}},
    {"a folder deleted there and another moved into its name in another case and a file added in it in the name "
     "of another in another case, that file's mode changed here",
     {write("src/e.txt", "e\n"), write("d/t/x", "x\n"), write("g", "g\n")},
     {remove("src"), move("d/t", "Src"), write("Src/E.txt", "new\n")}, {exec("src/e.txt")}, {"src/e.txt"},
     GitMerge::Renames, true, {{"src/e.txt~theirs", "f:new\n"}, {"src/x", "f:x\n"}}},
    // Theirs deleted the file and moved another into its name in another case, below a folder
    // it renamed in case in an earlier commit: the name is replaced, as in a folder renamed in
    // case just above it. Before, the folder's rename further up left the two apart, and the
    // moved file was written beside mine's edited one in the other spelling.
    {"a file deleted and another moved into its name in another case there, in a folder renamed in case further "
     "up, the file edited and the other moved elsewhere here",
     {write("deep/a/b/r.txt", text), write("util.h", "u\nu\nu\n"), write("g", "g\n")},
     {case_rename("deep", "Deep"), commit_step(), remove("Deep/a/b/r.txt"), move("util.h", "Deep/a/b/R.txt")},
     {write("deep/a/b/r.txt", here), move("util.h", "moved")}, {"Deep/a/b/R.txt", "moved"}, GitMerge::Renames, true,
     {{"Deep/a/b/R.txt~mine", "f:" + here}, {"Deep/a/b/R.txt~theirs", "f:u\nu\nu\n"}}},
    // Both renamed the folder in case, deleted its file and wrote a new one in its name in
    // another case: the deletions agree, and the two new files meet as files added on both
    // sides, once. Each side's new file was also taken for the base's file carried by the
    // folder's rename, a second conflict of the same path whose side files both wrote at once
    // (the merge failed with "No such file or directory", or stopped at the path twice).
    {"a folder renamed in case, its file deleted and a file made anew in its name in another case, on both sides",
     {write("k/run.sh", text), write("g", "g\n")},
     {case_rename("k", "K"), commit_step(), remove("K/run.sh"), commit_step(), write("K/Run.sh", "theirs\n")},
     {case_rename("k", "K"), commit_step(), remove("K/run.sh"), commit_step(), write("K/Run.sh", "mine\n")},
     {"K/Run.sh"}, GitMerge::NoRenames, true, {{"K/Run.sh~mine", "f:mine\n"}, {"K/Run.sh~theirs", "f:theirs\n"}}},
    {"folder deleted here, a file added in it there",
     {write("d/x", "x\n"), write("g", "g\n")}, {write("d/new", "new\n")}, {remove("d")}, {}},
    {"file deleted there, a file added beside it here",
     {write("d/x", "x\n"), write("g", "g\n")}, {remove("d/x")}, {write("d/new", "new\n")}, {}},
    {"folder deleted there, a file edited in it here",
     {write("d/x", "x\n"), write("g", "g\n")}, {remove("d")}, {write("d/x", "x edited\n")}, {"d/x"}},
    {"a file renamed in case there, another edited here",
     {write("a.txt", text), write("g", "g\n")}, {case_rename("a.txt", "A.txt")}, {write("g", "g2\n")}, {},
     GitMerge::Renames},
    {"a file in a folder renamed in case there, another edited here",
     {write("d/a.txt", text), write("g", "g\n")}, {case_rename("d/a.txt", "d/A.txt")}, {write("g", "g2\n")}, {},
     GitMerge::Renames},
    {"a file here where there is a new folder there",
     {write("g", "g\n")}, {write("p/q", "q\n")}, {write("p", "p\n")}, {"p"}, GitMerge::NoRenames, true,
     {{"p/q", "f:q\n"}, {"p~mine", "f:p\n"}, {"g", "f:g\n"}}},
    {"a folder here where there is a new file there",
     {write("g", "g\n")}, {write("p", "p\n")}, {write("p/q", "q\n")}, {"p"}, GitMerge::NoRenames, true,
     {{"p/q", "f:q\n"}, {"p~theirs", "f:p\n"}, {"g", "f:g\n"}}},
    // A file moved onto a path is as new there as one added: against a new folder there, it is
    // one conflict of the whole path.
    {"a file staged as moved here onto a path where there is a new folder there",
     {write("r", text), write("g", "g\n")}, {write("k/s", "s\n")}, {move("r", "k")}, {"k"}, GitMerge::Renames,
     true, {{"k/s", "f:s\n"}, {"k~mine", "f:" + text}, {"g", "f:g\n"}}},
    {"a file staged as moved there onto a path where there is a new folder here",
     {write("r", text), write("g", "g\n")}, {move("r", "k")}, {write("k/s", "s\n")}, {"k"}, GitMerge::Renames,
     true, {{"k/s", "f:s\n"}, {"k~theirs", "f:" + text}, {"g", "f:g\n"}}},
    {"the same file added on both sides",
     {write("g", "g\n")}, {write("f", "same\n")}, {write("f", "same\n")}, {}},
    {"the same bytes added on both sides, executable there",
     {write("g", "g\n")}, {write("f", "same\n"), exec("f")}, {write("f", "same\n")}, {"f"}},
    {"a case rename here, an edit there",
     {write("F.c", text), write("g", "g\n")}, {write("F.c", "1\n2\nthree\n")}, {case_rename("F.c", "f.c")}, {},
     GitMerge::Renames},
    {"an edit here, a case rename there",
     {write("F.c", text), write("g", "g\n")}, {case_rename("F.c", "f.c")}, {write("F.c", "1\n2\nthree\n")}, {},
     GitMerge::Renames},
    {"a case rename here, a deletion there",
     {write("F.c", text), write("g", "g\n")}, {remove("F.c")}, {case_rename("F.c", "f.c")}, {"f.c"},
     GitMerge::Renames},
    // Both moved the file, each to its own place: one conflict, both in the working tree.
    {"a case rename in a folder here, the folder moved there",
     {write("d/F.c", text), write("g", "g\n")}, {move("d", "e")}, {case_rename("d/F.c", "d/f.c")}, {"e/F.c"},
     GitMerge::Renames, true, {{"e/F.c", "f:" + text}, {"d/f.c", "f:" + text}}},
    // Theirs' place for the file lies below the file mine put where the folder stood: the
    // conflict stands at mine's place, theirs' version beside it, and status lists it there.
    {"a file renamed in case there, its folder moved here and a file put in the folder's place",
     {write("src/lib/sound data.bin", text), write("g", "g\n")},
     {case_rename("src/lib/sound data.bin", "src/lib/Sound data.bin")},
     {move("src/lib", "deep/lib2"), write("src/Lib", "p\n")}, {"deep/lib2/sound data.bin"}, GitMerge::Renames, true,
     {{"deep/lib2/sound data.bin", "f:" + text}, {"deep/lib2/sound data.bin~theirs", "f:" + text},
      {"src/Lib", "f:p\n"}}},
    {"a file renamed in case there, its folder moved here and a file of the folder's name put in its place",
     {write("src/lib/a.txt", text), write("g", "g\n")}, {case_rename("src/lib/a.txt", "src/lib/A.txt")},
     {move("src/lib", "deep/lib2"), write("src/lib", "p\n")}, {"deep/lib2/a.txt"}, GitMerge::Renames, true,
     {{"deep/lib2/a.txt", "f:" + text}, {"deep/lib2/a.txt~theirs", "f:" + text}, {"src/lib", "f:p\n"}}},
    // Theirs' place lies in a folder mine moved away with the file, where theirs adds more:
    // nothing of mine stands there, and the conflict stays at theirs' place, as any two moves
    // of one file to two places do.
    {"a file moved into a folder beside it and a file added there, their folder moved here",
     {write("src/leaf.md", text), write("src/lib/o.txt", "o\n"), write("g", "g\n")},
     {move("src/leaf.md", "src/lib/leaf.md"), write("src/new.txt", "n\n")}, {move("src", "deep/src2")},
     {"src/lib/leaf.md"}, GitMerge::Renames, true,
     {{"src/lib/leaf.md", "f:" + text}, {"src/new.txt", "f:n\n"}, {"deep/src2/leaf.md", "f:" + text}}},
    // The merge leaves an empty folder of theirs' spelling beside mine, which the abort leaves
    // too: the folder of the spelling mine tracks is the folder, and the status after the
    // abort lists nothing.
    {"a folder moved away there and one of its name in another case made there, a file moved out of it and one "
     "added to it here",
     {write("k/run.sh", "r\n"), write("Readme.txt", text)},
     {move("k", "d/K2"), write("K/e.txt", "e\n"), write("Readme.txt", there)},
     {move("k/run.sh", "x/run.sh"), write("k/readme.txt", "r2\n"), write("Readme.txt", here)},
     {"Readme.txt", "d/K2/run.sh"}, GitMerge::Renames, true, {{"k/readme.txt", "f:r2\n"}}},
    {"names that differ in case added on both sides",
     {write("g", "g\n")}, {write("data.bin", std::string("\x00\xfftheirs", 8))},
     {write("Data.bin", std::string("\x00\xfemine", 6))}, {"Data.bin"}, GitMerge::NoRenames, false,
     {{"Data.bin", std::string("f:\x00\xfemine", 8)}, {"Data.bin~theirs", std::string("f:\x00\xfftheirs", 10)},
      {"g", "f:g\n"}}},
    {"a staged move here, a name that differs from its new one only in case added there",
     {write("readme.txt", text), write("g", "g\n")}, {write("Docs/data.bin", std::string("\x00\xfftheirs", 8))},
     {move("readme.txt", "Docs/Data.bin")}, {"Docs/Data.bin"}, GitMerge::NoRenames, false,
     {{"Docs/Data.bin", "f:" + text}, {"Docs/Data.bin~theirs", std::string("f:\x00\xfftheirs", 10)}}},
    {"a staged move there, a name that differs from its new one only in case added here",
     {write("readme.txt", text), write("g", "g\n")}, {move("readme.txt", "Docs/Data.bin")},
     {write("Docs/data.bin", std::string("\x00\xfemine", 6))}, {"Docs/data.bin"}, GitMerge::NoRenames, false,
     {{"Docs/data.bin", std::string("f:\x00\xfemine", 8)}, {"Docs/data.bin~theirs", "f:" + text}}},
    {"a staged move across folders here, the executable bit there",
     {write("s/e", text), write("g", "g\n")}, {exec("s/e")}, {move("s/e", "a/d")}, {}, GitMerge::Renames},
    {"a scan, then a staged move across folders here, the executable bit there",
     {write("s/e", text), write("g", "g\n")}, {exec("s/e")}, {scan(), move("s/e", "a/d")}, {}, GitMerge::Renames},
    {"a staged move across folders there, an edit of another file here",
     {write("src/f", text), write("g", "g\n")}, {move("src/f", "k2")}, {write("g", "g2\n")}, {}, GitMerge::Renames},
  };
}

}  // namespace merge_table
