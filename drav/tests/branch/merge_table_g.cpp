// Rows of the table of merges beside git (see merge_table.h).
#include "merge_table.h"

namespace merge_table {

std::vector<TableRow> rows_g() {
  const std::string &text = kText, &here = kHere, &there = kThere;
  return {
    {"a folder renamed in case here, a file in it renamed in case and edited there",
     {write("src/lib/data.bin/inner.txt", text), write("g", "g\n")},
     {write("src/lib/data.bin/inner.txt", there), case_rename("src/lib/data.bin/inner.txt", "src/lib/data.bin/Inner.txt")},
     {case_rename("src", "Src")}, {}, GitMerge::Renames, false,
     {{"Src/lib/data.bin/Inner.txt", "f:" + there}, {"g", "f:g\n"}}},
    // Mine's edit follows theirs' move out of the folder, and keeps nothing in it: the folder
    // makes way for theirs' file.
    {"a file moved out of a folder, the folder moved away and replaced by a file there, the file edited here",
     {write("deep/b/X", "x\n"), write("deep/b/t.txt", text), write("g", "g\n")},
     {move("deep/b/t.txt", "t2.txt"), move("deep/b", "k"), remove("deep"), write("deep", "p\n")},
     {write("deep/b/t.txt", here)}, {}, GitMerge::Renames},
    // The conflict keeps mine's version in the folder, so the folder stays, and theirs' file
    // goes beside it; the abort gives back mine.
    {"a file edited and moved out of a folder replaced by a file there, the file edited here",
     {write("deep/b/X", "x\n"), write("deep/b/t.txt", text), write("g", "g\n")},
     {write("deep/b/t.txt", there), move("deep/b/t.txt", "t2.txt"), remove("deep"), write("deep", "p\n")},
     {write("deep/b/t.txt", here)}, {"deep", "t2.txt"}, GitMerge::Renames, true,
     {{"deep/b/t.txt", "f:" + here}, {"deep~theirs", "f:p\n"}, {"t2.txt", "f:" + there}}},
    // Both sides moved one file, theirs onto the place of a folder it moved away: theirs' file
    // stands there while the conflict lasts, and the abort puts the folder back in its place.
    {"a folder moved away and a file moved onto its place there, the file renamed in case here",
     {write("src/a.txt", text), write("src/b.txt", "b\n"), write("Notes/e.txt", "e\n"), write("g", "g\n")},
     {move("src", "Docs/src moved"), move("Notes/e.txt", "src")}, {case_rename("Notes/e.txt", "Notes/E.txt")},
     {"src"}, GitMerge::Renames, true, {{"src", "f:e\n"}, {"Notes/E.txt", "f:e\n"}}},
    // The folder that stands where theirs moved the file is mine's own, and theirs moves it
    // away: it is no work of the user's in the file's way. Theirs' file waits beside its path,
    // as a move against a deletion lays it out.
    {"a folder moved away and a file moved onto its place there, the file deleted here",
     {write("k/e.txt", text), write("d/r.txt", "r\n"), write("g", "g\n")}, {move("d", "Docs/d2"), move("k/e.txt", "d")},
     {remove("k")}, {"d"}, GitMerge::Renames, true, {{"d~theirs", "f:" + text}, {"Docs/d2/r.txt", "f:r\n"}}},
    // Both moved one file, theirs to a place below a file of mine's: theirs' version cannot be
    // laid out there, so it waits beside mine's, and the conflict stays though the bytes agree.
    {"a file renamed in case there, staged as moved out here and its folder replaced by a file",
     {write("d/x", text), write("g", "g\n")}, {case_rename("d/x", "d/X")},
     {move("d/x", "e/x"), remove("d"), write("d", "file\n")}, {"e/x"}, GitMerge::Renames, true,
     {{"e/x~theirs", "f:" + text}, {"d", "f:file\n"}}},
    {"a file renamed in case there, its folder staged as moved here with the file renamed in case and a file in "
     "the folder's place",
     {write("d/x", text), write("g", "g\n")}, {case_rename("d/x", "d/X")},
     {move("d", "e"), write("d", "file\n"), case_rename("e/x", "e/X")}, {"e/X"}, GitMerge::Renames, true,
     {{"e/X~theirs", "f:" + text}, {"d", "f:file\n"}}},
    // The folder that the moved file replaces goes, though a conflict stands at its place.
    {"a folder changed, moved away and a file moved onto its place there, a file moved out of it and the file "
     "renamed in case here",
     {write("src/main.c", "m\n"), write("src/s.bin", text), write("Notes/e.txt", "e\n"), write("g", "g\n")},
     {remove("src/main.c"), write("src/new.txt", "n\n"), move("src", "Docs/src moved"), move("Notes/e.txt", "src"),
      write("Docs/src moved/s.bin", there)},
     {remove("src/s.bin"), write("Docs/s.bin", here), case_rename("Notes/e.txt", "Notes/E.txt")},
     {"Docs/src moved/s.bin", "src"}, GitMerge::Renames, true,
     {{"src", "f:e\n"}, {"Notes/E.txt", "f:e\n"}, {"Docs/s.bin", "f:" + here},
      {"Docs/src moved/s.bin~theirs", "f:" + there}}},
    // Theirs renamed a folder and the folder in it in case: the abort takes both spellings
    // back, outer first, and finds the conflict's folder under the inner one's spelling.
    {"a file replaced by a folder there in folders renamed in case at two depths, the file edited here",
     {write("src/lib/x.txt", text), write("src/lib/y.txt", "y\n"), write("g", "g\n")},
     {case_rename("src/lib", "src/Lib"), case_rename("src", "Src"), remove("Src/Lib/x.txt"),
      write("Src/Lib/x.txt/inner.txt", "i\n")},
     {write("src/lib/x.txt", here)}, {"Src/Lib/x.txt"}, GitMerge::NoRenames, true},
    // Folders the user left empty hold no work: the file theirs adds takes their place, as in
    // git, which keeps no folders.
    {"a file added there where the user left empty folders here",
     {write("g", "g\n")}, {write("deep/a", "a\n")}, {write("g", "g2\n")}, {}, GitMerge::NoRenames, true, {}, false,
     {write("deep/a/b/leaf.md", "l\n"), remove("deep/a/b/leaf.md")}},
    // (Git takes a folder in place of a file it tracks for a change of the file, and refuses.)
    {"a file deleted there where the user left empty folders in its place here",
     {write("f", text), write("g", "g\n")}, {remove("f")}, {write("g", "g2\n")}, {}, GitMerge::NoRenames, false,
     {{"g", "f:g2\n"}},
     false, {remove("f"), write("f/b/x", "x\n"), remove("f/b/x")}},
    // Theirs moved a file onto the name of the folder it moved away, which mine keeps, with a
    // file in it renamed in case, and mine deleted that file: mine's folder stays at the path,
    // theirs' file waits beside it.
    {"a folder moved away and a file moved onto its place there, the file deleted and one in the folder renamed "
     "in case here",
     {write("Docs/b2/run.sh", text), write("x", "x\n"), write("g", "g\n")},
     {move("Docs/b2", "Docs/B22"), move("x", "Docs/b2")},
     {case_rename("Docs/b2/run.sh", "Docs/b2/Run.sh"), remove("x")}, {"Docs/b2", "Docs/B22/run.sh"},
     GitMerge::Renames, true,
     {{"Docs/B22/run.sh", "f:" + text}, {"Docs/b2/Run.sh", "f:" + text}, {"Docs/b2~theirs", "f:x\n"}}},
    // Mine's move of the file is in the working tree already, while mine's folder stands at
    // the old place: the folder stays there, and theirs' version cannot be laid at the old
    // place, so it meets mine's at the moved file, both versions beside it (git stops there too,
    // following the move).
    {"a file edited there, moved, edited and a folder made in its name here",
     {write("d", text), write("g", "g\n")}, {write("d", there)},
     {move("d", "P"), write("P", here), write("d/run.sh", "r\n")},
     {"P"}, GitMerge::Renames, true,
     {{"P", "f:<<<<<<< ours\n" + here + "||||||| original\n=======\n" + there + ">>>>>>> theirs\n"},
      {"P~base", "f:"}, {"P~mine", "f:" + here}, {"P~theirs", "f:" + there}, {"d/run.sh", "f:r\n"}}},
    {"a file edited there, edited, committed, moved and replaced by a folder here",
     {write("readme.txt", text), write("g", "g\n")}, {write("readme.txt", there)},
     {write("readme.txt", here), commit_step(), move("readme.txt", "x"), write("readme.txt/inner.txt", "i\n")},
     {"x"}, GitMerge::Renames, true,
     {{"x", "f:<<<<<<< ours\n" + here + "||||||| original\n=======\n" + there + ">>>>>>> theirs\n"},
      {"x~base", "f:"}, {"x~mine", "f:" + here}, {"x~theirs", "f:" + there}, {"readme.txt/inner.txt", "f:i\n"}}},
    // Mine moved the file out of its folder and deleted the folder; theirs edited the file
    // where it was and put another file at mine's new place. The two files meet there, and
    // theirs' edit stays at its own place, in the folder brought back for it. Git stops at the
    // rename against the addition.
    {"a file moved out of a folder deleted here, edited there and another file put at its new place",
     {write("Docs/Data.bin", text), write("k/t", "t\n")}, {write("Docs/Data.bin", there), write("k/image.bin", "new\n")},
     {move("Docs/Data.bin", "k/image.bin"), remove("Docs")}, {"k/image.bin"}, GitMerge::Renames, true,
     {{"Docs/Data.bin", "f:" + there},
      {"k/image.bin", "f:<<<<<<< ours\n" + text + "||||||| original\n=======\nnew\n>>>>>>> theirs\n"},
      {"k/image.bin~mine", "f:" + text}, {"k/image.bin~theirs", "f:new\n"}}},
    // Mine's folder in the old name of its moved file is spelled anew by mine's rename of the
    // folder above, where theirs' edit of the file still spells the base's path: one path all
    // the same. The edit cannot follow mine's move, which meets theirs' node of the new name
    // (spelled in another case: one node here, two names in git, which merges cleanly), so it
    // waits beside mine's folder instead of being written into it.
    {"a file moved and a folder made in its name here, the folder above renamed in case, a folder made in the "
     "new name in another case there and the file edited",
     {write("k/m.txt", text), write("g", "g\n")}, {write("x/inner.txt", "i\n"), write("k/m.txt", there)},
     {move("k/m.txt", "X"), write("k/m.txt/data.bin", "d\n"), commit_step(), case_rename("k", "K")},
     {"K/m.txt", "X"}, GitMerge::Renames, false,
     {{"K/m.txt/data.bin", "f:d\n"}, {"K/m.txt~theirs", "f:" + there}, {"K/m.txt~base", "f:" + text},
      {"X/inner.txt", "f:i\n"}, {"X~mine", "f:" + text}}},
    {"a file moved and a folder made in its name here, the folder above renamed in case, a file made in the new "
     "name in another case there and the file edited",
     {write("k/m.txt", text), write("g", "g\n")}, {write("x", "o\n"), write("k/m.txt", there)},
     {move("k/m.txt", "X"), write("k/m.txt/data.bin", "d\n"), commit_step(), case_rename("k", "K")},
     {"K/m.txt", "X"}, GitMerge::Renames, false,
     {{"K/m.txt/data.bin", "f:d\n"}, {"K/m.txt~theirs", "f:" + there}, {"X~mine", "f:" + text},
      {"X~theirs", "f:o\n"}}},
    // Theirs' file of the same bytes where mine moves the file is that move, made on disk: theirs'
    // file in the old name is its own, and meets mine's folder there.
    {"a file moved and a folder made in its name here, the folder above renamed in case, a file of the same bytes "
     "made in the new name in another case there and the file edited",
     {write("k/m.txt", text), write("g", "g\n")}, {write("x", text), write("k/m.txt", there)},
     {move("k/m.txt", "X"), write("k/m.txt/data.bin", "d\n"), commit_step(), case_rename("k", "K")},
     {"K/m.txt"}, GitMerge::Renames, false,
     {{"K/m.txt/data.bin", "f:d\n"}, {"K/m.txt~theirs", "f:" + there}, {"X", "f:" + text}}},
    // Theirs put a file in the name of the folder it moved away, a file mine respelled in place by
    // a rename of its folder's case: the two moves of that file are in conflict, and mine's folder
    // stays where it was, kept by its file renamed in case against theirs' move of the folder.
    // Theirs' file then meets mine's folder, laid beside it, and mine's moved file stays where
    // mine has it (git stops at the two renames of the file too).
    {"a folder moved away and another folder's file moved into its name there, a file in the folder renamed in "
     "case and the other folder renamed in case here",
     {write("notes/main.c", "n\n"), write("src/lib/run.sh", "r\n"), write("g", "g\n")},
     {move("notes", "src/notes moved"), move("src/lib/run.sh", "notes")},
     {case_rename("notes/main.c", "notes/Main.c"), commit_step(), case_rename("src/lib", "src/Lib")},
     {"notes", "notes/Main.c"}, GitMerge::Renames, true,
     {{"notes/Main.c", "f:n\n"}, {"notes~theirs", "f:r\n"}, {"src/Lib/run.sh", "f:r\n"},
      {"src/notes moved/main.c", "f:n\n"}}},
    {"a file in a folder renamed in case, the folder moved away and another folder's file moved into its name "
     "there, the file renamed in case alike and the other folder renamed in case here",
     {write("notes/main.c", "n\n"), write("src/lib/run.sh", "r\n"), write("g", "g\n")},
     {case_rename("notes/main.c", "notes/Main.c"), commit_step(), move("notes", "src/notes moved"),
      move("src/lib/run.sh", "notes")},
     {case_rename("notes/main.c", "notes/Main.c"), commit_step(), case_rename("src/lib", "src/Lib")},
     {"notes", "notes/Main.c"}, GitMerge::Renames, true,
     {{"notes/Main.c", "f:n\n"}, {"notes~theirs", "f:r\n"}, {"src/Lib/run.sh", "f:r\n"},
      {"src/notes moved/Main.c", "f:n\n"}}},
    // Theirs moved the folder away and made a file in its name; mine moved the folder down into
    // a folder made in its own name. The file in it moved two ways is a conflict of its own, as
    // git's rename/rename is: mine's copy stays in mine's folder, kept where theirs' file meets
    // it, and theirs' is written where theirs moved it, not mine's folder carried there.
    {"a folder moved away and a file made in its name there, the folder moved into a folder made in its name "
     "here",
     {write("readme.txt/inner.txt", text), write("g", "g\n")},
     {move("readme.txt", "src/readme.txt moved"), write("readme.txt", "new\n")},
     {move("readme.txt", "readme.txt aside"), move("readme.txt aside", "readme.txt/inner.txt")},
     {"readme.txt", "src/readme.txt moved/inner.txt"}, GitMerge::Renames, true,
     {{"readme.txt/inner.txt/inner.txt", "f:" + text}, {"readme.txt~theirs", "f:new\n"},
      {"src/readme.txt moved/inner.txt", "f:" + text}}},
    // Theirs moved a file into the folder that mine replaced by a file, emptying the file's own
    // folder: the move waits with theirs' folder, laid in the tree, and the file stays where mine
    // has it, in its folder, on disk as in the staged state.
    {"a file moved out of its folder into another folder there, the other folder replaced by a file here",
     {write("Docs/readme.txt", text), write("d/image.bin", "i\n"), write("d/r.txt", "r\n"), write("g", "g\n")},
     {move("Docs/readme.txt", "d/Docs moved/readme.txt"), remove("Docs")}, {remove("d"), write("d", "file\n")},
     {"d"}, GitMerge::Renames, true,
     {{"Docs/readme.txt", "f:" + text}, {"d/Docs moved/readme.txt", "f:" + text}, {"d~mine", "f:file\n"}}},
    // The same where theirs moved the file into a folder made in the name of a file, which mine
    // renamed in case: the file in the way of theirs' folder holds the move back with the folder.
    {"a file moved out of its folder into a folder made in a file's name there, the file renamed in case here",
     {write("src/lib/x", "x\n"), write("src/lib/notes moved/leaf.md", text), write("src/lib/notes moved/r.txt", "r\n"),
      write("g", "g\n")},
     {move("src/lib/x", "src/lib/x aside"), move("src/lib/x aside", "src/lib/x/x"),
      move("src/lib/notes moved/leaf.md", "src/lib/x/notes moved/leaf.md"), remove("src/lib/notes moved")},
     {case_rename("src/lib/x", "src/lib/X")}, {"src/lib/X"}, GitMerge::Renames, true,
     {{"src/lib/notes moved/leaf.md", "f:" + text}, {"src/lib/X/notes moved/leaf.md", "f:" + text},
      {"src/lib/X/x", "f:x\n"}}},
    // Both deleted a file; mine also moved its folder away and made a folder of the name anew in
    // another case, with a new file in the deleted file's name. The deletion is mine already, and
    // mine's new file is no version of the deleted one: the merge goes ahead over it, where it
    // refused it as the deleted file edited. The folder's other files, moved two ways, conflict,
    // as git's two renames of each do.
    {"a file deleted on both sides, the folder renamed in case there, moved away here and made anew in the old "
     "spelling's other case with a file of the deleted one's name",
     {write("src/lib/empty here.txt", "e\n"), write("src/lib/Data.bin", "d\n"), write("src/run.sh", "r\n"),
      write("Docs/x", "x\n"), write("g", "g\n")},
     {case_rename("src", "Src"), remove("Src/lib/empty here.txt")},
     {remove("src/lib/empty here.txt"), move("src", "Docs/Src2"), commit_step(),
      write("Src/lib/empty here.txt", "mine\n")},
     {"Src/lib/Data.bin", "Src/run.sh", "Src"}, GitMerge::Renames, true,
     {{"Src/lib/empty here.txt", "f:mine\n"}, {"Docs/Src2/lib/Data.bin", "f:d\n"}, {"Src/lib/Data.bin", "f:d\n"},
      {"Docs/Src2/run.sh", "f:r\n"}, {"Src/run.sh", "f:r\n"}}},
    // Mine moved the file into a folder of a folder theirs renamed in case, and made a folder of
    // its old name; theirs renamed the file in case: the file meets itself renamed two ways, a
    // conflict at its old name. Mine's move is in the working tree already: the merge writes
    // the folder's new spelling, and never moves the folder mine made at the old name onto the
    // moved file (which failed the merge half way with "Is a directory"). Git, without rename
    // detection, sees deletions and additions apart.
    {"a file moved into a folder and edited here, a folder made of its name; the file and that folder renamed "
     "in case there",
     {write("util.h", text), write("notes/n.txt", "n\n"), write("g", "g\n")},
     {case_rename("util.h", "Util.h"), case_rename("notes", "Notes")},
     {move("util.h", "notes/D2/r.txt"), write("notes/D2/r.txt", here), write("util.h/data.bin", "d\n")},
     {"util.h"}, GitMerge::NoRenames, false,
     {{"Notes/D2/r.txt", "f:" + here}, {"Notes/n.txt", "f:n\n"}, {"util.h/data.bin", "f:d\n"},
      {"util.h~theirs", "f:" + text}}},
    // Theirs moved the file away; this side deleted it and made it anew with the same bytes:
    // the merge moves it, and commits the move's two ends as the working tree has them. This
    // side's file is another by its identity than the one theirs moved, so the change list
    // has a deletion and an addition where git sees a rename.
    {"a file moved there, made anew here with the same bytes",
     {write("src/main.c", text), write("g", "g\n")}, {move("src/main.c", "k/main.c")},
     {remove("src/main.c"), commit_step(), write("src/main.c", text)}, {}, GitMerge::Renames, true, {}, true},
    // Mine moved the file to where theirs put a file of its own, and made a folder of its old
    // name; theirs moved the file elsewhere and edited it. The two files at mine's place meet
    // as files added on both sides; theirs' moved file takes nothing from the old name, where
    // mine's folder stands, and is written where theirs put it (which failed the merge half
    // way with "Is a directory", the folder moved onto theirs' place).
    {"a file moved to where a new file stands there and a folder made of its name here; moved elsewhere and "
     "edited there",
     {write("d/f.txt", text), write("g", "g\n")},
     {move("d/f.txt", "x/f.txt"), write("x/f.txt", there), write("n/f.txt", "other\n")},
     {move("d/f.txt", "n/f.txt"), write("d/f.txt/inner.txt", "i\n")},
     {"n/f.txt"}, GitMerge::NoRenames, false,
     {{"d/f.txt/inner.txt", "f:i\n"},
      {"g", "f:g\n"},
      {"n/f.txt", "f:<<<<<<< ours\n1\n2\n3\n||||||| original\n=======\nother\n>>>>>>> theirs\n"},
      {"n/f.txt~base", "f:"},
      {"n/f.txt~mine", "f:" + text},
      {"n/f.txt~theirs", "f:other\n"},
      {"x/f.txt", "f:" + there}}},
    // Theirs renamed in case both folders above a file and edited it, and put a file of its own
    // where mine moved it; mine made a folder of the file's old name. The file below the two
    // renames meets mine's folder once, as a conflict of that name, and is written nowhere else
    // (a second move of it, one per rename, wrote it onto the folder and failed the merge half
    // way with "Is a directory"). Git, whose names differ in case, sees other paths.
    {"a file moved away here, a folder made of its name; both folders above it renamed in case, the file "
     "edited and a new file put where it went there",
     {write("Docs/dm/data.bin", text), write("g", "g\n")},
     {case_rename("Docs", "docs"), case_rename("docs/dm", "docs/Dm"), write("docs/Dm/data.bin", there),
      write("docs/todo.txt", "other\n")},
     {move("Docs/dm/data.bin", "Docs/todo.txt"), write("Docs/dm/data.bin/main.c", "i\n")},
     {"docs/Dm/data.bin", "docs/todo.txt"}, GitMerge::NoRenames, false,
     {{"docs/Dm/data.bin/main.c", "f:i\n"},
      {"docs/Dm/data.bin~base", "f:" + text},
      {"docs/Dm/data.bin~theirs", "f:" + there},
      {"docs/todo.txt", "f:<<<<<<< ours\n1\n2\n3\n||||||| original\n=======\nother\n>>>>>>> theirs\n"},
      {"docs/todo.txt~base", "f:"},
      {"docs/todo.txt~mine", "f:" + text},
      {"docs/todo.txt~theirs", "f:other\n"},
      {"g", "f:g\n"}}},
    // Theirs deleted the file and moved another into its name spelled in another case, which is
    // the file's name here: one name, replaced there and edited here, in conflict under theirs'
    // spelling, with nothing written beside it that the abort would leave. Git holds two
    // entries and sees a deletion against the edit.
    {"a file deleted there and another moved into its name in another case, edited here",
     {write("n d/image.bin", text), write("od/y", "moving in\n"), write("g", "g\n")},
     {remove("n d/image.bin"), commit_step(), move("od/y", "n d/Image.bin")}, {write("n d/image.bin", here)},
     {"n d/Image.bin"}, GitMerge::NoRenames, false,
     {{"n d/Image.bin~mine", "f:" + here}, {"n d/Image.bin~theirs", "f:moving in\n"}}},
    // The same after theirs renamed the folder in case: the folder is one node under either
    // spelling, so the file moved in is in the deleted one's folder still.
    {"a folder renamed in case there, a file in it deleted and another moved into its name in another case, "
     "edited here",
     {write("n d/image.bin", text), write("od/y", "moving in\n"), write("g", "g\n")},
     {case_rename("n d", "N d"), commit_step(), remove("N d/image.bin"), commit_step(),
      move("od/y", "N d/Image.bin")},
     {write("n d/image.bin", here)}, {"N d/Image.bin"}, GitMerge::NoRenames, false,
     {{"N d/Image.bin~mine", "f:" + here}, {"N d/Image.bin~theirs", "f:moving in\n"}}},
    // Theirs moved a file away on disk, then moved its folder away with the move call, and later
    // moved another file on disk to the file's old path, in a folder made anew in another case:
    // at that path the merge deletes the file and brings another, while the folder stays, as
    // mine deleted what else it held (which meets theirs' move of the folder as a conflict, as
    // in git). The file there is mine's unchanged, which its deletion checks: the merge goes
    // ahead, and the new file takes its place in the folder as mine spells it.
    {"a file moved away on disk there, its folder moved away and made anew in another case with another file "
     "moved on disk to its place; the folder's other file deleted here",
     {write("Notes/Data.bin", "aaaa\n"), write("Notes/util.h", "uuu\n"), write("x", "one\ntwo\n"),
      write("g", "g\n")},
     {move_on_disk("Notes/Data.bin", "Src/readme.txt"), commit_step(), move("Notes", "d/N1"), commit_step(),
      move("d/N1", "notes/k2/N2"), commit_step(), move_on_disk("x", "notes/Data.bin")},
     {remove("Notes/util.h")}, {"Notes/k2/N2/util.h"}, GitMerge::Renames, true,
     {{"Notes/Data.bin", "f:one\ntwo\n"}, {"Notes/k2/N2/util.h~theirs", "f:uuu\n"}, {"Src/readme.txt", "f:aaaa\n"}}},
  };
}

}  // namespace merge_table
