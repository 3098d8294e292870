// Rows of the table of merges beside git (see merge_table.h).
#include "merge_table.h"

namespace merge_table {

std::vector<TableRow> rows_c() {
  const std::string &text = kText, &here = kHere, &there = kThere;
  return {
    {"a staged move into a new folder there, an edit of another file here",
     {write("k", text), write("g", "g\n")}, {move("k", "n d/g")}, {write("g", "g2\n")}, {}, GitMerge::Renames},
    // The file leaves the folder as the rename spells it, so it goes after the rename and
    // leaves no copy behind in the renamed folder.
    {"a file staged as moved out of a folder there, the folder renamed in case with a file added, an edit here",
     {write("Notes/main.c", text), write("g", "g\n")},
     {move("Notes/main.c", "Docs/Notes2/main.c"), case_rename("Notes", "notes"), write("notes/inner.txt", "i\n")},
     {write("g", "g2\n")}, {}, GitMerge::Renames},
    // The file's move comes first in path order, while the folder still stands in its way.
    {"a folder moved away there and a file moved onto its place, an edit in the folder here",
     {write("deep/a/b/w.txt", text), write("src/t.txt", "t\n"), write("g", "g\n")},
     {move("deep/a", "n d/a moved"), move("src/t.txt", "deep/a")}, {write("deep/a/b/w.txt", here)}, {},
     GitMerge::Renames},
    {"an empty file made executable there, binary bytes written into it here",
     {write("f", ""), write("g", "g\n")}, {exec("f")}, {write("f", std::string("\x00\xffnow", 5))}, {}},
    {"an empty file written there, made executable here",
     {write("f", ""), write("g", "g\n")}, {write("f", "now\n")}, {exec("f")}, {}},
    // An emptied file is not text: it stays as this side left it with the other side's
    // version beside it, but the mode merges as any file's does (git: executable too).
    {"a file made executable and edited there, emptied here",
     {write("f", text), write("g", "g\n")}, {exec("f"), write("f", there)}, {write("f", "")}, {"f"},
     GitMerge::NoRenames, false, {{"f", "x:"}, {"f~base", "f:" + text}, {"f~theirs", "x:" + there}, {"g", "f:g\n"}}},
    // What one side put in place of a path the other side deleted, or only emptied, stays.
    {"a file deleted there, a folder in its place here",
     {write("f", text), write("g", "g\n")}, {remove("f")}, {remove("f"), write("f/inner", "i\n")}, {}},
    {"a folder in a file's place there, the file deleted here",
     {write("f", text), write("g", "g\n")}, {remove("f"), write("f/inner", "i\n")}, {remove("f")}, {}},
    {"a folder deleted there, a file in its place here",
     {write("k/u", text), write("g", "g\n")}, {remove("k")}, {remove("k"), write("k", "k\n")}, {}},
    {"a file in a folder's place there, the folder deleted here",
     {write("k/u", text), write("g", "g\n")}, {remove("k"), write("k", "k\n")}, {remove("k")}, {}},
    {"a folder emptied there, a file in its place here",
     {write("k/u", text), write("g", "g\n")}, {remove("k/u")}, {remove("k"), write("k", "k\n")}, {}},
    {"a file in a folder's place there, the folder emptied here",
     {write("k/u", text), write("g", "g\n")}, {remove("k"), write("k", "k\n")}, {remove("k/u")}, {}},
    {"a file in a folder's place there, one of two files deleted from it here",
     {write("k/u", text), write("k/v", "v\n"), write("g", "g\n")}, {remove("k"), write("k", "k\n")},
     {remove("k/u")}, {}},
    {"a file in a folder's place there, a file in it edited here",
     {write("k/u", text), write("k/v", "v\n"), write("g", "g\n")}, {remove("k"), write("k", "k\n")},
     {write("k/v", "v2\n")}, {"k"}, GitMerge::NoRenames, true, {{"k/v", "f:v2\n"}, {"k~theirs", "f:k\n"}}},
    {"a file edited here, replaced by a folder spelled in another case there",
     {write("p", text), write("g", "g\n")}, {remove("p"), write("P/inner", "i\n")}, {write("p", "1\n2\nthree\n")},
     {"p"}, GitMerge::NoRenames, true, {{"p/inner", "f:i\n"}, {"p~mine", "f:1\n2\nthree\n"}, {"g", "f:g\n"}}},
    {"a case rename here, the file replaced by a folder there",
     {write("p", text), write("g", "g\n")}, {remove("p"), write("p/inner", "i\n")}, {case_rename("p", "P")},
     {"P"}, GitMerge::Renames, true, {{"P/inner", "f:i\n"}, {"P~mine", "f:" + text}, {"g", "f:g\n"}}},
    {"the file replaced by a folder here, a case rename there",
     {write("p", text), write("g", "g\n")}, {case_rename("p", "P")}, {remove("p"), write("p/inner", "i\n")},
     {"p"}, GitMerge::Renames, true, {{"p/inner", "f:i\n"}, {"p~theirs", "f:" + text}, {"g", "f:g\n"}}},
    {"a file replaced by a folder spelled in another case here, edited there",
     {write("p", text), write("g", "g\n")}, {write("p", "1\n2\nthree\n")}, {remove("p"), write("P/inner", "i\n")},
     {"P"}, GitMerge::NoRenames, true, {{"P/inner", "f:i\n"}, {"P~theirs", "f:1\n2\nthree\n"}, {"g", "f:g\n"}}},
    // Mine moved the file away with the call to where theirs put a file of its own with the same
    // bytes, and made a folder in its name spelled in another case: the move is met there, and
    // theirs' edited file meets mine's folder as nodes added on both sides do, one name whatever
    // its case. Before, theirs' file was written under its own spelling beside mine's folder, two
    // names of one node in one folder, which could be neither staged nor committed. (Git stops at
    // a modify/delete of the file too, and leaves theirs' file beside the folder.)
    {"a file moved away with the call here to where theirs put its bytes, a folder made in its name in another "
     "case here, the file edited there",
     {write("p", text), write("g", "g\n")}, {write("p", "1\n2\nthree\n"), write("e/y", text)},
     {move("p", "e/y"), write("P/inner", "i\n")},
     {"P"}, GitMerge::NoRenames, true,
     {{"P/inner", "f:i\n"}, {"P~theirs", "f:1\n2\nthree\n"}, {"e/y", "f:" + text}, {"g", "f:g\n"}}},
    // Theirs moved a file away and moved another, edited, into its name; mine renamed the first
    // in case and edited the other in place. The first file is moved two ways, and the name stays
    // mine's, spelled as mine spells it, until the user settles that: theirs' version of the other
    // file waits beside mine's, where it was, and not in the name in theirs' spelling beside
    // mine's file, two names in one folder that could not be staged. (Git stops too, at the
    // other file deleted there and edited here.)
    {"a file moved away there and another, edited, moved into its name; the first renamed in case here, the "
     "other edited here",
     {write("r", "r\n"), write("q", text), write("g", "g\n")}, {move("r", "z"), write("q", there), move("q", "r")},
     {case_rename("r", "R"), write("q", here)},
     {"z", "q"}, GitMerge::Renames, true,
     [] {
       Tree t = text_conflict("q");
       t.insert({{"R", "f:r\n"}, {"z", "f:r\n"}, {"g", "f:g\n"}});
       return t;
     }()},
    // The same with the first file edited on both sides, in its name here: theirs' version of the
    // other file was written over mine's edit of the first.
    {"a file moved away and edited there and another, edited, moved into its name; both edited here in place",
     {write("r", "r\n"), write("q", text), write("g", "g\n")},
     {move("r", "z"), write("z", "r there\n"), write("q", there), move("q", "r")},
     {write("r", "r here\n"), write("q", here)},
     {"q", "z"}, GitMerge::Renames, true,
     [] {
       Tree t = text_conflict("q");
       t.insert({{"r", "f:r here\n"}, {"z", "f:r there\n"}, {"g", "f:g\n"}});
       return t;
     }()},
    // Theirs moved a file into a name mine took for a file of its own, a conflict there, and then
    // moved another file into the first one's name in another case. The first file stays in its
    // name until the user settles its move, so theirs' other file meets it there, a conflict of
    // that name, and is not written beside it in the other spelling: two names in one folder that
    // could be neither staged nor settled. (Git stops at the first file's two additions, and
    // writes the other file in its spelling, the first one gone from its name.)
    {"a file moved there into a name added here, another moved there into its name in another case",
     {write("x", "x\n"), write("d/b", "b\n"), write("g", "g\n")},
     {move("x", "u"), commit_step(), move("d/b", "X")},
     {write("u", "own\n")},
     {"u", "x"}, GitMerge::Renames, false,
     {{"x~mine", "f:x\n"}, {"x~theirs", "f:b\n"}, {"u~mine", "f:own\n"}, {"u~theirs", "f:x\n"}, {"g", "f:g\n"}}},
    // Theirs moved a file into a folder made where mine added a file of that name, a conflict of
    // the whole path that holds the move back, and then put another file in the first one's name
    // in another case (moved there, or written anew). The first file stays in its name until the
    // user settles the folder, so theirs' other file meets it there, a conflict of that name, and
    // is not written beside it in the other spelling: two names in one folder that the commit
    // left behind and no stage could take. (Git stops at the file against the folder only, the
    // first file gone from its name.)
    {"a file moved there into a folder in the name of a file added here, another moved there into its name in another case",
     {write("Docs", "docs file\n"), write("n d/data.bin", "B data\n"), write("g", "g\n")},
     {move("Docs", "src/run.sh"), commit_step(), move("n d/data.bin", "docs")},
     {write("src", "ours src\n")},
     {"Docs", "src"}, GitMerge::Renames, false,
     {{"Docs~mine", "f:docs file\n"}, {"Docs~theirs", "f:B data\n"}, {"src/run.sh", "f:docs file\n"},
      {"src~mine", "f:ours src\n"}, {"g", "f:g\n"}}},
    {"a file moved there into a folder in the name of a file added here, another written there in its name in another case",
     {write("Docs", "docs file\n"), write("g", "g\n")},
     {move("Docs", "src/run.sh"), commit_step(), write("docs", "new docs\n")},
     {write("src", "ours src\n")},
     {"Docs", "src"}, GitMerge::Renames, false,
     {{"Docs~mine", "f:docs file\n"}, {"Docs~theirs", "f:new docs\n"}, {"src/run.sh", "f:docs file\n"},
      {"src~mine", "f:ours src\n"}, {"g", "f:g\n"}}},
    // So where mine edited the first file: theirs' move carries mine's edit along, and is held
    // back the same way. The file stays in its name with mine's edit, and theirs' other file
    // meets it there; before, the other file was staged in the other spelling and the edited
    // one left beside it, listed by nothing, mine's edit dropped without a conflict.
    {"a file moved there into a folder in the name of a file made here in a folder's place, edited here, another "
     "moved there into its name in another case",
     {write("src/notes.txt", "one\ntwo\n"), write("main.c", "main\n"), write("deep/a/x", "inner\n"), write("g", "g\n")},
     {move("src/notes.txt", "deep/a/b/main.c"), move("main.c", "src/Notes.txt")},
     {remove("deep/a"), write("deep/a", "a file now\n"), write("src/notes.txt", "one\ntwo ours\n")},
     {"deep/a", "src/notes.txt"}, GitMerge::Renames, false,
     {{"src/notes.txt~mine", "f:one\ntwo ours\n"}, {"src/notes.txt~theirs", "f:main\n"}, {"g", "f:g\n"}}},
    // Mine moved a file away into a name where theirs moved another file (a conflict there, which
    // holds mine's move back), and then moved a third file on disk into the first one's name in
    // another case; theirs edited the first file. Theirs' edit cannot follow mine's move, so it
    // meets mine's third file in that name, a conflict of the name with both versions beside it;
    // before, theirs' file was written in its old spelling beside mine's: two names in one folder
    // that could be neither staged nor settled. (Git follows the first file's move and stops at
    // the two files renamed into one name.)
    {"a file moved here into a name another is moved into there, edited there, another moved here on disk into its name "
     "in another case",
     {write("k/e.txt", "e one\ne two\n"), write("x/f.txt", "f\n"), write("d/l.md", "l\n"), write("g", "g\n")},
     {write("k/e.txt", "e one\ne two there\n"), move("x/f.txt", "n/s.txt")},
     {move("k/e.txt", "n/s.txt"), commit_step(), move_on_disk("d/l.md", "k/E.txt")},
     {"k/E.txt", "n/s.txt"}, GitMerge::Renames, false,
     {{"k/E.txt~mine", "f:l\n"}, {"k/E.txt~theirs", "f:e one\ne two there\n"}, {"n/s.txt~mine", "f:e one\ne two\n"},
      {"n/s.txt~theirs", "f:f\n"}, {"g", "f:g\n"}}},
    // One node renamed in case there and replaced here by a folder without files: a conflict of
    // the whole path. (Git keeps no folders and sees two names: the old one deleted on both
    // sides, the new one added, and merges.)
    {"a file replaced by a folder later emptied here, the file edited and renamed in case there",
     {write("k/data.bin", text), write("g", "g\n")}, {write("k/data.bin", there), case_rename("k/data.bin", "k/Data.bin")},
     {remove("k/data.bin"), write("k/data.bin/inner.txt", "i\n"), remove("k/data.bin/inner.txt")}, {"k/data.bin"},
     GitMerge::NoRenames, false, {{"k/data.bin~theirs", "f:" + there}}},
    // Names are one node whatever their case: theirs' folder, renamed in case, is laid out at
    // mine's spelling of the file, and nothing of it is written under its own; the abort
    // leaves only mine's file. (Git sees two names, and merges.)
    {"a folder renamed in case there with a file in it edited, the folder replaced by a file here",
     {write("n d/Data.bin", text), write("g", "g\n")}, {case_rename("n d", "N d"), write("N d/Data.bin", there)},
     {remove("n d"), write("n d", "a file\n")}, {"n d"}, GitMerge::Renames, false,
     {{"n d/Data.bin", "f:" + there}, {"n d~mine", "f:a file\n"}}},
    // Theirs moved the file into a folder made in its name, mine renamed it in case: the file
    // moved two ways meets the folder, one node whatever its case. The folder is laid out at
    // mine's spelling with everything in it, mine's file beside it, one conflict of the whole
    // path, which the staged status lists. (Git sees two names, and keeps both.)
    {"a file moved into a folder made in its name there with another file moved in and edited, renamed in case "
     "here and the other file deleted",
     {write("w.txt", text), write("u.h", text), write("g", "g\n")},
     {move("w.txt", "tmp"), move("tmp", "w.txt/w.txt"), write("w.txt/X", "x\n"), move("u.h", "w.txt/u.h"),
      write("w.txt/u.h", there)},
     {case_rename("w.txt", "W.txt"), remove("u.h")}, {"W.txt"}, GitMerge::NoRenames, false,
     {{"W.txt/w.txt", "f:" + text}, {"W.txt/X", "f:x\n"}, {"W.txt/u.h", "f:" + there}, {"W.txt~mine", "f:" + text},
      {"g", "f:g\n"}}},
    // Theirs moved the folder down into one it made in its name, taking the name of the file
    // in it, and renamed the new folder in case; mine renamed the file in case. The moved
    // folder meets mine's file as above; the folder theirs made is mine's, one node whatever
    // its case, and keeps mine's spelling on disk and in the staged state alike.
    {"a folder moved into a folder made in its name there, taking the name of its file, the new folder renamed "
     "in case, the file renamed in case here",
     {write("d/w.txt", text), write("d/m", "m\n"), write("g", "g\n")},
     {move("d", "d aside"), move("d aside", "d/w.txt"), commit_step(), case_rename("d", "D")},
     {case_rename("d/w.txt", "d/W.txt")}, {"d/W.txt"}, GitMerge::NoRenames, false,
     {{"d/W.txt/w.txt", "f:" + text}, {"d/W.txt/m", "f:m\n"}, {"d/W.txt~mine", "f:" + text}, {"g", "f:g\n"}}},
    // Theirs moved the file and its neighbour into a folder made in the file's name spelled in
    // another case; mine renamed the file to that spelling. Theirs' folder against mine's file
    // is one conflict, the folder laid out with what theirs moved into it, mine's file beside
    // it, instead of a merge that fails making the folder where mine's file stands.
    {"a file and its neighbour moved into a folder made in its name in another case there, the file renamed to "
     "that case here",
     {write("src/w.txt", text), write("src/Data.bin", "d\n"), write("g", "g\n")},
     {move("src/w.txt", "tmp"), move("tmp", "src/W.txt/w.txt"), move("src/Data.bin", "src/W.txt/Data.bin"),
      commit_step(), case_rename("src/W.txt/w.txt", "src/W.txt/W.txt")},
     {case_rename("src/w.txt", "src/W.txt")}, {"src/W.txt"}, GitMerge::NoRenames, true,
     {{"src/W.txt/W.txt", "f:" + text}, {"src/W.txt/Data.bin", "f:d\n"}, {"src/W.txt~mine", "f:" + text},
      {"g", "f:g\n"}}},
    // The same folder moved down into one made in its file's name there, the folder renamed in
    // case here: the moved folder meets the file renamed with its folder, the folder laid out
    // with the file beside it, instead of a merge that fails making the folder.
    {"a folder moved into a folder made in its name there, taking the name of its file, the folder renamed in "
     "case here",
     {write("d/x", text), write("d/leaf.md", "l\n"), write("g", "g\n")},
     {move("d", "d aside"), move("d aside", "d/x")}, {case_rename("d", "D")}, {"D/leaf.md", "D/x"},
     GitMerge::NoRenames, false, {{"D/x/x", "f:" + text}, {"D/x/leaf.md", "f:l\n"}, {"D/x~mine", "f:" + text}}},
    // Mine moved the file away and edited it, and moved another file into its old name spelled
    // in another case; theirs edited the file where it was. Theirs' version cannot stand at the
    // old name, which mine's other file holds, one node whatever its case: it meets mine's
    // version where mine moved it, both beside it, and mine's other file stays as it is.
    {"a file edited there, moved and edited here with another file moved into its name in another case",
     {write("Docs/résumé.txt", text), write("o.txt", "o\n"), write("g", "g\n")}, {write("Docs/résumé.txt", there)},
     {move("Docs/résumé.txt", "src/data.bin"), write("src/data.bin", here), move("o.txt", "Docs/Résumé.txt")},
     {"src/data.bin"}, GitMerge::NoRenames, true,
     {{"src/data.bin", "f:<<<<<<< ours\n" + here + "||||||| original\n=======\n" + there + ">>>>>>> theirs\n"},
      {"src/data.bin~mine", "f:" + here}, {"src/data.bin~theirs", "f:" + there}, {"Docs/Résumé.txt", "f:o\n"}}},
    // Theirs moved the folder away, deleted a file in it and made a folder of the old name in
    // another case; mine renamed that file in case. The conflict keeps mine's folder where it
    // was, and theirs' new folder is that folder, one node whatever its case: its file goes
    // in, and the folder keeps mine's spelling on disk and in the staged state alike. (Git sees
    // two names, and merges.)
    {"a folder moved away there with a file in it deleted and a folder made in its name in another case, the file "
     "renamed in case here",
     {write("Docs/x", text), write("Docs/r", "r\n"), write("g", "g\n")},
     {move("Docs", "Notes/Docs2"), remove("Notes/Docs2/x"), write("docs/main.c", "m\n")},
     {case_rename("Docs/x", "Docs/X")}, {"Docs/X"}, GitMerge::NoRenames, false,
     {{"Docs/X", "f:" + text}, {"Docs/main.c", "f:m\n"}, {"Notes/Docs2/r", "f:r\n"}, {"g", "f:g\n"}}},
    // The abort puts the folder back under its own spelling, not the one theirs gave the name.
    {"a file in a folder's place there, renamed in case, a file in it edited here",
     {write("k/u", text), write("k/v", "v\n"), write("g", "g\n")},
     {remove("k"), write("k", "k\n"), case_rename("k", "K")}, {write("k/v", "v2\n")}, {"k"}, GitMerge::NoRenames,
     true, {{"k/v", "f:v2\n"}, {"k~theirs", "f:k\n"}}},
    // Names are one node whatever their case: a conflict in a folder that either side renamed
    // in case is at the path the working tree spells once the merge wrote the rename, its side
    // files beside it, and the abort takes them back and gives the folder its own spelling
    // back.
    {"a folder renamed in case there with a file in it deleted, the file edited here",
     {write("notes/readme.txt", text), write("notes/keep", "k\n"), write("g", "g\n")},
     {remove("notes/readme.txt"), case_rename("notes", "Notes")}, {write("notes/readme.txt", here)},
     {"Notes/readme.txt"}, GitMerge::Renames, true,
     {{"Notes/readme.txt", "f:" + here}, {"Notes/readme.txt~base", "f:" + text}, {"Notes/keep", "f:k\n"}}},
    {"a folder renamed in case here with a file in it deleted, the file edited there",
     {write("notes/readme.txt", text), write("notes/keep", "k\n"), write("g", "g\n")},
     {write("notes/readme.txt", there)}, {remove("notes/readme.txt"), case_rename("notes", "Notes")},
     {"Notes/readme.txt"}, GitMerge::Renames, true,
     {{"Notes/readme.txt~theirs", "f:" + there}, {"Notes/keep", "f:k\n"}}},
    {"a folder renamed in case there with a file in it edited, the file edited here",
     {write("notes/readme.txt", text), write("notes/keep", "k\n"), write("g", "g\n")},
     {write("notes/readme.txt", there), case_rename("notes", "Notes")}, {write("notes/readme.txt", here)},
     {"Notes/readme.txt"}, GitMerge::Renames, true, text_conflict("Notes/readme.txt")},
    {"a folder renamed in case here with a file in it edited, the file edited there",
     {write("notes/readme.txt", text), write("notes/keep", "k\n"), write("g", "g\n")},
     {write("notes/readme.txt", there)}, {write("notes/readme.txt", here), case_rename("notes", "Notes")},
     {"Notes/readme.txt"}, GitMerge::Renames, true, text_conflict("Notes/readme.txt")},
  };
}

}  // namespace merge_table
