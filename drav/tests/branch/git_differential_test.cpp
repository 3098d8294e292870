// The library beside git on the same random work. Each walk applies one sequence of steps to a
// working copy through drav.h and to a git repository through the `git` command: files added
// (text, binary, empty and without a final newline; names with spaces and UTF-8, nested
// folders, names that differ from others only in letter case), edited, deleted, moved on disk
// or with the move call (within a folder, across folders, into new ones, folders too), renamed
// in case only (staged with `case_change` 2), made executable or not, swapped for a folder of
// that name or the reverse, and folders deleted; commits; resets of a file or of the whole
// working copy (of the whole one also after renames of case made on disk, which it takes back); up to ten branches made and switched to, some over the user's work in progress
// (edits, changes of mode and deletions that git carries over, files swapped for folders, new
// files beside what the switch writes and in folders it deletes, long names among them; new
// files, changes of mode and renames of case where it writes, which refuse it, followed by a
// commit, the switch and a switch back); a file moved away on two branches, on disk only on one
// of them at least (with tree shapes now and then to one place on both), with a folder or a file
// made in its old name on each, then merged; merges, some of them aborted after the
// user edited what the merge had written (also in the other side's folder that a merge laid in
// the name of this side's file, or wrote a new file there), some settled (a conflicted file now
// and then by its deletion) and committed, and reverts of merges; and now and then names in two
// cases on two branches: a file or its folder renamed in case, or a name added, on one branch,
// and on the other the renamed file edited, deleted or moved, or the name added in another case
// with other bytes, then merged, its status compared, committed and switched away from; a name
// renamed in case on one branch and made the other kind on another (a file made a folder of its
// name, or the folder holding it moved below a new folder of that name; a folder made a file),
// then switched between each way over the user's edits; a file of two branches' common ancestor
// replaced on one of them by another of its name in another case (a new file, another moved in
// with the move call or on disk, or a folder; now and then after its folder was renamed in case),
// against the other branch's edit, deletion, move, change of mode or rename in case of the file,
// or the file moved out and its folder made a file, then merged; such a file moved away on one
// branch, with the move call or on disk, and another moved into its name in another case (either
// way too), against the other branch's edit, deletion, move or change of mode of the file, then
// merged; a file moved out of its folder on one branch, with the move call or on disk, and the
// folder deleted there, against the other branch's deletion of the file and a new file in its
// name in another case, then merged; a folder moved into the name of one of its own files on one
// branch, with the move call or on disk, against a rename in case of the folder above it or of
// that file on the other, then merged (where the base of a conflicted file is known, its base
// side file must hold it); a folder moved away on one branch, with the move call or on disk, and
// in a later commit a new folder made in its old name spelled in another case, a file written
// there or moved into it (the moved folder's own file too), against the other branch's edit or
// deletion of a file under the old spelling or a new file there, then merged; a file of two branches' common ancestor changed to the same bytes on
// both (text, binary or empty), its executable bit turned on one of them or on both, then
// merged; a file of the common ancestor moved with the move call on one branch into a new name
// or a new folder (edited there or not), where the other branch, holding it as the ancestor did,
// puts a file, a file moved with the move call or a folder of its own (or a file in the new
// folder's name), then merged, the move held back, and a side taken. After each step the two are
// compared: the working trees (every file's bytes and executable bit) after a switch, a reset,
// a merge, an abort and a revert, the status of the working tree, what each commit recorded
// (content and mode of every file), the order of the history with each revision's parents, and
// the verdict and tree of every merge (which must leave no name spelled twice in one folder).
//
// The walks of a few fixed seeds run with the suite; more run by hand:
//   DRAV_DIFFERENTIAL_WALKS=40 DRAV_DIFFERENTIAL_STEPS=100 drav_git_differential_test
// (DRAV_DIFFERENTIAL_SEED sets the first seed, DRAV_DIFFERENTIAL_LOG=1 puts the library's last log
// lines in the report of a failed merge, DRAV_DIFFERENTIAL_KEEP=<folder> keeps both working copies
// of a walk that failed there, DRAV_DIFFERENTIAL_KEEP_BEFORE_MERGE=<folder> both trees as they
// stood before the latest merge, DRAV_DIFFERENTIAL_PRINT=1 prints the steps of every walk;
// DRAV_DIFFERENTIAL_TREE_SHAPES=1 adds switches
// refused for the user's work and then staged and committed, names of 240 to 255 bytes, files
// swapped for folders that hold untracked files, text with CRLF line ends, names in decomposed
// form beside composed ones, files of the user's named like the library's conflict side files
// or temporaries, in any letter case (which neither tracks: git is told to ignore them), files
// whose names end like those of the library without being one (the temporary of a rename of
// case, a side file's ending with more after it: ordinary files to both), symbolic links to files in the way of
// a switch, large files (text and binary, up to megabytes) beside the small ones, text with a
// NUL byte past the 8,000 bytes git looks at (text to both), copies of files with the other
// executable bit, renames of case with a change of mode in one commit, the same bytes added
// on two branches with the other executable bit, text with CRLF line ends or with such a NUL
// byte that two branches share and each edits in a line of its own (or the same line), then
// merged, merges refused for the user's uncommitted edit of a file the merge writes or new file
// where it adds one (then committed and merged), and calls refused for their argument (a merge
// or a switch naming no branch, a branch made under a name taken) followed by the status, a
// commit, a switch away and back, commits refused while paths are in conflict (then the
// status, and the merge settled or given up as any other), and merges refused for the user's
// uncommitted edit of a file the other branch moved (with the move call, or on disk), deleted,
// renamed in case or made a folder, or for a new file of the user's at the name it moved a file
// into (in that spelling or another), followed by an abort or a switch to that branch (refused
// as well), and the work moved out of the way or committed and the merge made, and the user's
// uncommitted edits, changes of mode, deletions and new files beside a merge that goes ahead
// (new files in a folder it deletes, not one it puts a file in the name of, among them), which
// the merge's revision must not hold, a revert of a commit over the user's uncommitted work
// (refused, naming it, for an edit of a file
// it changes or a new file where it brings one back, as git's revert refuses; beside edits and
// new files it leaves alone, committed or not, its revision holding none of them; stopped at a
// conflict beside them, then given up or settled and committed), a reset of the branch to the
// revision before a commit over the user's work (as git's reset --keep: refused for an edit of
// a file it writes or a new file where it brings one back; new files beside what it writes, in
// a folder it empties too, and edits of files it leaves alone kept), paths of up to 4,095 bytes
// from the working copy's root, 20 to 60 folders deep with names of 200 to 255 bytes among them,
// and folders of a few hundred files, each taken through a commit, a branch, a switch and a merge
// and then deleted, switches that keep the user's work (git's checkout -m) or overwrite it (git's
// checkout -f) over edits and changes of mode, new files, and the user's entries of the other kind
// where the target adds a file or a folder (in its spelling or another), switches and merges
// refused for the user's edit of a file they write followed by what a user tries next (the
// status, the file staged, the call again, a switch to the branch the copy stands on, the edit
// unstaged and taken back or committed, and the call made), a file renamed in case with its
// executable bit turned beside a folder renamed in case with files moved into it (with the move
// call or on disk), against the other branch's edits of them, merged either way and switched
// away from, and the user's symbolic links (see below), to every walk, =0 to none;
// without it every second walk has them). A failure names its seed and the steps that led to it.
//
// Where the library differs from git by design, the walk does not count it as a difference:
// - A switch that keeps the user's work keeps the user's edit of a file the target changes, and
//   the user's new file where the target adds one, as the user has them (the target's version
//   is in the revision, and status lists the file changed), where git's checkout -m merges the
//   edit into the target's file, or refuses for the new file: git is given the user's file. The
//   user's entry of the other kind spelled in another case than the target's is one name here:
//   keeping the user's work, the switch refuses, naming it, where git writes the target's entry
//   beside it (the walk does not ask git, and the user takes the entry away); overwriting it, the
//   switch takes the entry away, where git keeps it (the walk takes it out of git's tree too).
// - Folders are part of a revision: a folder emptied of its files stays in the working tree
//   and in the revision, where git keeps no folders; trees are compared on their files. Such a
//   folder that one side made or emptied, against a file the other side put at its path (in
//   either letter case: one node), is a file against a folder, a conflict, where git sees only
//   the file and merges; so is a file of the base that one side replaced by such a folder while
//   the other renamed it in case, which git takes for a deletion beside an unrelated addition.
// - Moves are what the caller stages with the move call: such a move keeps the file's identity
//   through later edits, while a file moved on disk is a deletion and an addition. Git guesses
//   moves from the contents instead, so each merge runs in git twice, without rename detection
//   and with it, and the library's outcome must be one of the two: its verdict, and for a
//   merge without conflicts its tree. Where git stops at such a guess in both (a file moved on
//   disk on both sides, or on one side while the other deleted it) the library merges the
//   deletions and additions it sees, and its tree must hold what git left at those paths, but
//   for the new paths of a file git takes for moved two ways, into each of which git merges the
//   file's content, where each holds the file its side added. So beside the conflicts of a
//   merge that stops in both: git's stop at its guess of a file moved on disk on one side and
//   deleted on the other is none here, and the moving side's file stands where it went. The two
//   meet in one merge too:
//   a file moved with the move call out of its folder, which that side then made a file of its
//   name, and changed in the folder on the other side, stops git without rename detection at
//   the old path and at the folder's name (whichever side made the file there), while git with
//   it follows the move and stops only at a move it guessed of a file moved on disk; the
//   library follows the call and merges the rest, and is held to both: the followed file where
//   the call took it, and git's tree with rename detection everywhere else. Where the file's
//   bytes changed on the way (both sides changed them alike before the move, say), git with
//   rename detection follows no move either and stops at the old path and at the folder's name
//   too, the file of that name kept beside the folder: the library's file there is that one.
//   So with a file that one side's move calls took to a new path from files of the base the
//   other side left as they were: git may guess it a rename of another file of the base, one
//   that both sides deleted (moved away on disk on one of them), and stop there against the
//   deletion, where the library follows the calls and merges, the moving side's version there.
//   And with a file one side added (moved there on disk, or with a call from a file it added)
//   where git guesses a rename of a file of the base that both sides deleted: the walk, which
//   knows moves by their names only, may find calls that went through names of files of the
//   base at other times, while those files stayed in their places, or went on to other places
//   where git pairs them too; they took nothing there.
//   A folder moved on one side takes along only what it held:
//   a file the other side added at the folder's old place stays there, where git guesses that
//   the folder's move takes it along and stops to ask; git's guess at moved folders is off.
//   A file moved with the move call on one side and on disk on the other, to one place, with a
//   new file made in its old name on the side that moved it on disk, arrives as the same bytes
//   at one path from both sides, and the new file is that side's own: it stays, where git
//   follows the file out of the old name and drops the new file or carries its bytes along;
//   against a folder the other side made in that name, the two are a conflict of a file and a
//   folder at one path, where git keeps the folder.
//   A file moved with the move call (over any number of moves) into the name of a file its side
//   deleted, spelled in another case, is that name's content changed and its own old place
//   deleted, as the comparison sees it under one spelling (a name is one node whatever its
//   case): against the other side's deletion of that old place, or its move on disk, the merge
//   is clean with the moving side's file in the name, where git follows the bytes two ways, or
//   against the deletion, and stops.
//   A file one side moved into a name where the other side put a file of its own is a
//   conflict of that name here, this side's file in the working tree and the other's beside
//   it, where git's rename detection may see the move against a deletion and leave only the
//   moved file there, its mode with it: the settled file keeps the mode of the file the user
//   has, so git's takes the library's. So with a file both sides moved (a rename in case on one),
//   one of them changing its mode too: the conflict lays the other side's file at its place as
//   that side has it, where git merges the change of mode into both places (with both sides'
//   edits of the bytes, where git stops at the two ways too).
//   A file moved with the move call, unchanged, beside a copy of it added on the same side,
//   carries the other side's change to where the call moved it, where git may take the copy
//   for the moved file and carry the change there instead (also in a merge where git stops
//   elsewhere, at a guess of its own or at a move the library follows); where the copy already
//   had the mode the other side gave the file, git's tree differs only at the moved file, which
//   keeps its old mode there.
//   Of two files of the base with the same bytes, git may take either for the source of a
//   rename: a rename (of case too) of one on one side, against the other's deletion on the
//   other side, is then a rename against a deletion to git and clean here; so where the other
//   side changed the renamed file (its bytes or its mode) and deleted the twin: the change
//   follows the rename here, where git carries it to wherever it took the renamed file on the
//   moving side (a file of that side's own here) and stops at the twin's rename. A mode change one
//   side made to a file that the other side moved on disk, putting a file of its own in the old
//   name, is that file's here (the name is one node whatever its case), where git carries the
//   mode along its guess of the move, and merges or stops elsewhere (where both sides turned
//   the bit alike, git's file where the move went and the library's agree, and only the file in
//   the old name parts).
// - Names are one node whatever their letter case: two files whose names differ only in case,
//   added on two branches, are one path added twice, a conflict, where git keeps both files.
//   The walk never makes two such names on one branch. A folder that both branches made under
//   names that differ only in case is one folder too, which the working tree spells as the
//   current branch does, and a conflict in it is named under that spelling. A file of the base
//   one side made a folder of its name in another case, against the other side's edit, is one
//   conflict staged under both spellings: a commit refused while it lasts may name the one the
//   merge did not, which status lists in conflict too. A file that only a rename of case (its
//   own or a folder's above it) moves between two branches, its bytes and mode the same, is one
//   unchanged file here: the user's edit of it goes along with a switch, where git refuses the
//   switch, so the walk's refused switches edit other files. A folder moved away on one side and
//   made anew in its old name spelled in another case, a file of the base moved back into it on
//   disk as the base has it, holds that file's one name unchanged: the other side's deletion of
//   the file merges, where git without rename detection sees the file added under the new
//   spelling and keeps it, and git with it stops at a rename against the deletion (a rename of
//   case of the folder itself, or the folder and the file moved away and back with move calls
//   alone, moves the file, which meets the deletion as a conflict, as in git with rename
//   detection); moved back changed on that side since the base, it is that one name changed on
//   both sides where the other side edits it, the two edits merged by lines (a conflict where
//   they overlap), where git sees a deletion against the edit. A file that side writes in the new folder, where the other side's folder of the
//   old spelling still stands (it holds that side's own files), joins that folder: the merge
//   holds it under that side's spelling, where git keeps the two folders apart. A new file of the user's
//   whose name differs only in letter case from one a switch or a merge writes, and a rename of case made on
//   disk only of a file a switch writes, refuse the switch (or the merge) here, naming the user's
//   spelling, where git writes the second spelling beside it; the walk does not ask git. A folder renamed in case on one side,
//   and a file in it renamed in case on the other, leave git two files and the library one;
//   so do a folder renamed in case on one side and a file or folder in it replaced by the
//   other kind on the other, which git keeps under both spellings: there, and only where the
//   trees differ in nothing else, git's merge is given the library's tree and the walk goes
//   on (so also where git with rename detection stops at such a name beside moves it follows,
//   the library's file being one of git's two). A file of the base deleted on one side and made
//   anew there in another case, its folder renamed in case on the other side, is gone here and
//   the new file stands under the renaming side's spelling of the folder, where git with rename
//   detection stops at the base's file in the respelled folder against the deletion. A file deleted on one side and made anew there under a name that differs only in case, in one
//   commit, is a new content of the one name: the other side's change of the old file's mode
//   merges into it, and so does its edit of the old file's bytes where the new content holds
//   those bytes as they were (moved in from a twin of the base, say), or by lines with the new
//   content where that changed them too (a conflict where the two overlap), where git sees a
//   deletion against a change and stops, or with rename detection follows the old bytes to where
//   that side moved them on disk and carries the edit there (deleted in one commit
//   and made anew in a later one, it is another file: it keeps its own mode in the conflict) (beside conflicts elsewhere too); so does the other side's rename of
//   the old file in case to the new spelling, its bytes and mode kept, which git takes for two
//   files added or a rename against a deletion; so does the other side's move of the old file
//   with the move call (over any number of moves), its bytes kept (or of another file of its
//   lineage: a move held back and given up leaves the file in its old name beside the moved one,
//   a merge can bring both to one branch, and the comparison pairs the old file with either):
//   the new content goes where the move took the name, and the new spelling is left empty, where git without rename detection
//   keeps both files apart and git with it sees a rename against a deletion (or a rename two
//   ways, where it pairs the old file with the new one, made in a folder that side renamed in
//   case, or with another file the deleting side added; or keeps them apart too, where the old
//   file is empty, which it follows nowhere: git with it is compared then, where git without it
//   stops elsewhere at a rename of case it takes for a deletion against a change); a folder the moving side then made in the
//   old name is its own and stays, under the other side's spelling of the folders above it
//   where that side renamed one in case. The walk takes the library's file
//   into git's merge and compares the rest (where the rest differs only in folders git keeps
//   under two spellings, as above, git's merge is given the library's tree; where git with
//   rename detection follows the old file to a place the deleting side moved it to on disk,
//   carries the mode along and merges, git's merge without it is the one compared so). So is another file moved into that name (with the
//   move call too, as the same work under one spelling compares): its old place is left, which
//   the other side's deletion of that file meets as a deletion on both sides, where git with
//   rename detection sees a rename against a deletion and stops there as well. The other side's
//   deletion of the old file meets that new content as a conflict, where git sees two deletions
//   and an unrelated addition.
//   A file of the base that one side holds under another spelling and the other side changed
//   is that one node changed, where git without rename detection sees a deletion against a
//   change and stops; git with it pairs the two spellings, and where it stops only at a guess
//   of its own elsewhere its tree is compared there as at any other path.
// - A file moved with the move call, or renamed in case, on both sides to one place is one
//   file here, which git may take for two files added there. A file moved with the move call,
//   or renamed in case, keeps its identity through later edits, which git's rename detection follows only while the bytes stay alike (and never for
//   an empty file): such a file moved and changed on one side and deleted or changed on the
//   other stops with a conflict here, where git can see a deletion beside an unrelated addition
//   and merge cleanly (so does the folder such a move took along, against the other side's
//   deletion of that folder); and edited on both sides it merges here, where git stops at its old path
//   edited on one side and deleted on the other. An empty file of the base moved on one side (with the
//   move call, or along with a folder above it, renamed in case too) and edited on the other
//   merges here too, the edit where the file went, where git follows no such move and stops at
//   the old path edited on one side and deleted on the other: git's merge is then given the
//   library's tree. For the latter the walk takes the library's
//   files at those paths into git's merge and compares the rest. Such a file deleted and, in the
//   same commit, another written or moved on disk into its name spelled in another case is
//   still that file: the commit's scan finds the new one in its name (one node whatever its
//   case) and stages the file renamed in case with the new bytes, where git sees a deletion and
//   an addition or a rename of the other file. A settled merge that kept such a file at its old
//   place (in either spelling) against the other side's call that moved it leaves it there as
//   the same file: the other side's later deletion of it where its calls took it meets the
//   change as a conflict (also where the keeping side holds a folder of its own at that place,
//   the one that held the move back), where git, counting the merge's file at its old place as
//   another one, sees two deletions beside an unrelated addition. So does a merge that took
//   mine for the whole working copy and gave such a move up, held back by a file the keeping
//   side moved into the new name: the kept file, in its old name, is the base's file of the new
//   name, and the file in the new name another one, so that the other side's changes of the
//   new name meet both as conflicts (at the old name and the new) where the keeping side changed
//   the kept file too, or where the other side deleted the new name, where git, pairing by name,
//   sees an addition in the old name and merges the new one by its bytes (even cleanly, where
//   both sides end with the same bytes there). Where the keeping side left the kept file as the
//   base held it in the new name, the other side's change of that name (bytes, mode or both)
//   follows the file into the old name and the merge is clean, the file in the new name keeping
//   the keeping side's bytes and mode, where git merges the change into the new name, or stops
//   there where the two sides' bytes differ: git's merge is then given the library's tree.
// - A file moved with the move call onto the place of a folder above its old path, and changed
//   on the other side at its old path, is a conflict of the moved file, named at its path, with
//   the other side's version beside it as its side file, where git's rename detection merges.
// - A folder renamed in case on one side is moved there with what the other side moved into it:
//   such a file stands under the folder's new spelling, and a conflict of it is named there,
//   where the move call spelled it as before (so also where that side only wrote a file in the
//   folder under the other spelling, which makes the folder that spelling's). A folder the
//   other side made in it keeps its own spelling below the renamed one. A side taken for such a
//   folder gives that side's files in it under the new spelling, those the merge took out of it
//   too, where git holds this side's under the old one. Where git stops in both
//   ways beside such files (without rename detection at the moved file's old path, with it at
//   its guesses of files moved on disk), the file followed or guessed stands in the library's
//   tree under those spellings.
// - A file moved with the move call on one side, which then moved another file onto its old
//   place, is a file changed at the old place and the moved one added, as the comparison of two
//   revisions sees them: the other side's change of the old place meets the file there, where
//   git follows two moves of one file and stops.
//   The other way round, a file moved with the move call into the name of a file of the base
//   that its side moved away with the call keeps its identity there: the other side's deletion
//   of it at its old name, that side leaving the name it went to as the base has it, is a move
//   against a deletion, a conflict named where it went, where git pairs by name, sees the old
//   name deleted on both sides and the new one changed on one, and merges.
// - A file both sides hold under one name whose merge base spelled it in another letter case is
//   one node: its conflict takes the other side's change of mode against the base's, where git
//   sees a file added on both sides and keeps this side's mode; the walk gives git's conflicted
//   file the library's mode before both are settled. Respelled alike on both sides, its bytes
//   changed on one and its mode on the other, it merges cleanly with both, where git keeps the
//   mode of the side whose bytes it keeps: git's merge is given the library's mode there.
//   Respelled alike on both sides and emptied on one (its mode turned there or not), the other
//   leaving it as the base had it, it merges to the emptying side's file, where git without
//   rename detection sees one name added on both sides, merges the two against an empty file,
//   takes the empty side for no change and keeps the other side's bytes (with this side's
//   mode), and git with it follows no move of the empty file and stops at a rename against a
//   deletion: git's merge is given the library's file there.
// - A folder of the merge base that one side deleted and made anew under a name in another
//   letter case, with files of its own or only folders left without files (or renamed in case,
//   none of the base's files left in it), is that folder respelled: against the other side's
//   deletion of it, a conflict, where git sees deletions and unrelated additions. The conflict
//   spells the folders above it as the current branch does.
// - A folder renamed in case on one side and emptied of its files there, and deleted on the
//   other, is a rename against a deletion of one node: a conflict, where git sees no change.
//   Left alone on the other, the merge leaves it empty under the new spelling, where git keeps
//   nothing; a folder of the user's under the old spelling beside it is joined by the abort,
//   which gives the folder its spelling back around the user's files, as git aborts around them.
// - A folder renamed in case on one side and it or a folder above it moved on the other move the
//   same files two ways: conflicts here (the folder's, and each file's), as two moves of one
//   file are, where git, which follows no move of an empty file, sees deletions and additions
//   and merges.
// - A merge decides text by the bytes: content that is valid UTF-8 is merged line by line even
//   when it holds NUL bytes, which git takes for binary and does not merge, so such a file
//   changed on both sides merges here where git stops. The walk's binary files start with bytes
//   that are never UTF-8, so that both take them for binary.
// - An empty file on the local side is not merged as text: a change on the other side to a file
//   that is empty here stops with a conflict, where git merges it. Nor is an empty version of the
//   other side, which is never text: a file changed on both sides, left empty there, stops too.
// - A branch whose head the current branch already holds is not merged again: git has nothing to
//   do, while the library would merge it from the revision the two share once more, so the walk
//   does not ask for it.
// - A merge takes one common ancestor as its base: of the revisions both sides share, the one
//   with the highest revision number. After a criss-cross (two branches that each merged the
//   other's earlier head) there are two such ancestors, neither behind the other, and git merges
//   them into a virtual base; here the base is one of them, so a file that only one side changed
//   since the other ancestor can stop with a conflict where git merges cleanly, or merge into
//   another tree. Where git finds two merge bases and the verdicts or the merged trees differ,
//   both are brought to one outcome and the walk goes on: a clean merge here is git's merge
//   too, with the library's tree; a conflict here where git merged is given up, as git's is.
// - A conflict leaves the working tree in each one's own form (markers, side files): a merge that
//   stops in both is compared outside its conflicts (what stands at, below or above a conflict of
//   either, and the side files beside it, left out) with git's in one of its two modes, each of
//   its conflicts near one of git's (or a conflict by design, as above) and each of git's near
//   one of its own; the walk compares the trees again once the merge is aborted. Moves are what
//   the caller stages: what a move call reached or left, on any branch, is left out of that
//   comparison, as a file moved with the call onto a name the merge base holds carries the other
//   side's change there, where git follows no move onto a name it has and stops at the old place.
// - A merge refused for the user's work writes nothing here. Git refuses some of these only as
//   it writes the paths it settles one by one (a file against a folder, a conflict), and then
//   gives the merge up with the files it wrote before that path left behind, untracked; those
//   files (new, untracked, the other side's bytes and mode, nothing else git changed; or such a
//   file written as "P~BRANCH" beside a folder this side holds at P, the other side's version of
//   P) are taken away from git's tree before the two are compared.
// - A conflict the user settled and resolved, then edited again, is given back with the abort, as
//   every conflicted path is, where git refuses over the edit of what it staged. A file the merge
//   staged as the other side's with the bytes this side had (a file both sides put at one place,
//   as above) is one the merge wrote: the abort gives this side's back and refuses over the
//   user's edit there, where git sees no change at that path, aborts and keeps the edit.
//   A folder the merge made, which the user took away and then wrote an untracked file below
//   its name in another case, is that folder renamed in case: the abort refuses over the user's
//   file in it, naming the folder, where git aborts around the untracked file.
// - Symbolic links are not stored: a link to a file is read as that file (its bytes and mode), a
//   link to a folder or to nothing is not there, so a file or folder of the revision replaced by
//   one is deleted, and a folder is never entered through a link. Git stores links as links; in
//   each link's place git's tree is given what the library reads there (a copy of the file, or
//   nothing), and the links are given the same before the trees are compared.
// - A file that the other side moved away, whose move waits in another conflict of the merge
//   (at its target, or below a folder in conflict), stays in its name until that conflict is
//   settled: a file the other side put in that name spelled in another case meets it there, a
//   conflict of the name, where git moves the one and writes the other.
// - Git's guesses of moves part from the library's identities beside them too: a file of the base
//   respelled on one side may be paired by git with another file of the name's (a namesake of
//   that side's, nearer in its bytes), where the library merges the other side's change into the
//   respelled name by lines; a guessed move out of a folder one side made a file of keeps the
//   folder's name in git's index, and git stops there too, keeping that side's file beside it as
//   "name~side"; and the recursive strategy the walk runs drops a rename two ways where one meets a
//   rename of two files into one name, which git's newer "ort" strategy reports as the library does.
#include "switch_support.h"
#include "../support/past_path_limit.h"
#include "drav_test/git_peer.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <deque>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <utility>

namespace {

using namespace switch_test;

// ---- the library side ------------------------------------------------------------------------

std::string lower(std::string text);

struct Calls : drav_events::Collector<Calls> {
  std::vector<std::string> conflicts;
  std::optional<DravRevisionCommitEventData> committed;
  std::vector<DravRevisionHistoryEntryEventData> history;
  std::vector<std::pair<std::string, DravFileInfoEventData>> infos;
  // Kind 152 of files: "A path", "D path", "K path"; a move as the deletion and the addition it
  // is on disk. Moves of folders are kept apart, as (from, to), for the caller to spell out.
  std::set<std::string> changed_files;
  std::vector<std::pair<std::string, std::string>> moved_folders, file_moves;
  std::set<std::string> status_conflicts;  // what status lists as in conflict, any kind of node
  std::vector<std::string> logs;  // log lines, in order

  static void callback(const DravEvent *event, std::uint64_t user_data) {
    if (event->kind == DRAV_EVENT_LOG) {
      auto *self = reinterpret_cast<Calls *>(user_data);
      std::lock_guard guard(self->mu);
      self->logs.push_back(text(event->data.log.message));
      return;
    }
    Collector<Calls>::callback(event, user_data);
  }
  void take(const DravEvent *event) {
    switch (event->kind) {
      case DRAV_EVENT_BRANCH_MERGE_CONFLICT: conflicts.push_back(text(event->data.merge_path.path)); break;
      case DRAV_EVENT_REVERT_CONFLICT: conflicts.push_back(text(event->data.revert_path.path)); break;
      case DRAV_EVENT_COMMIT:
        if (!committed) committed = event->data.commit;
        break;
      case DRAV_EVENT_REVISION_HISTORY_ENTRY: history.push_back(event->data.history_entry); break;
      case DRAV_EVENT_FILE_INFO: {
        DravFileInfoEventData copy = event->data.file_info;
        std::string path = text(copy.path);
        copy.path = DravString{};
        infos.emplace_back(std::move(path), copy);
        break;
      }
      case DRAV_EVENT_STATUS_FILE: {
        const auto &f = event->data.status_file;
        const bool moved = f.action == 3 && f.from_path.len != 0;
        if (f.is_conflict) status_conflicts.insert(text(f.path));
        if (f.node_kind == 0 && moved) moved_folders.emplace_back(text(f.from_path), text(f.path));
        if (f.node_kind != 1) break;
        if (moved) {
          file_moves.emplace_back(text(f.from_path), text(f.path));
        } else {
          changed_files.insert(std::string(1, "KADAC"[f.action]) + " " + text(f.path));
        }
        break;
      }
      default: break;
    }
  }
  bool failed(std::uint32_t rc) const { return rc != 0 || !errors.empty(); }
  // The changed files with the moves as deletions and additions. A path both left and reached
  // by moves is settled by the caller, who knows whether it was committed: a move of a file that
  // moved before (a rename of case after a staged move) continues it, one node onto the place of
  // another is the committed file changed.
  std::set<std::string> changed() const {
    std::set<std::string> lines = changed_files;
    // A file renamed in case on disk after a staged move brought it there is listed as that
    // move and the rename: one node, from where the first move found it to the disk's spelling,
    // whatever the path the rename left held before the moves.
    const auto in_case = [](const std::pair<std::string, std::string> &move) {
      return move.first != move.second && lower(move.first) == lower(move.second);
    };
    for (const auto &move : file_moves) {
      const auto &[from, to] = move;
      const bool continues = in_case(move) && std::any_of(file_moves.begin(), file_moves.end(), [&](const auto &m) {
                               return &m != &move && m.second == from;
                             });
      const bool continued = std::any_of(file_moves.begin(), file_moves.end(), [&](const auto &m) {
        return &m != &move && m.first == to && in_case(m);
      });
      if (!continues) lines.insert("D " + before_folder_moves(from));
      if (!continued) lines.insert("A " + to);
    }
    return lines;
  }
  // Where a file move's earlier path was before the folder moves: a file renamed (in case) in a
  // folder that was itself moved is listed from its path in the moved folder, and was deleted,
  // to git, where the folder was. A folder moved and then renamed in case (or moved again) is
  // listed so too, from its path after the first move: each folder move is undone in turn.
  std::string before_folder_moves(std::string path) const {
    for (std::size_t undone = 0; undone < moved_folders.size(); ++undone) {
      const std::pair<std::string, std::string> *deepest = nullptr;
      for (const auto &move : moved_folders) {
        const std::string &to = move.second;
        if (path.size() > to.size() && path.compare(0, to.size(), to) == 0 && path[to.size()] == '/' &&
            (!deepest || to.size() > deepest->second.size()))
          deepest = &move;
      }
      if (!deepest) break;
      path = deepest->first + path.substr(deepest->second.size());
    }
    return path;
  }
  // The library's last log lines, for the report of a failed call (with DRAV_DIFFERENTIAL_LOG).
  std::string last_logs() const {
    std::string out;
    for (std::size_t i = logs.size() > 40 ? logs.size() - 40 : 0; i < logs.size(); ++i) out += "\n    | " + logs[i];
    return out;
  }
  // Whether a log line names `path`.
  bool named(const std::string &path) const {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string &line) {
      return line.find("Local modifications at") != std::string::npos && line.find(path) != std::string::npos;
    });
  }
};

class LibrarySide : public SwitchRepository {
 public:
  // Everything in the tree staged; a name whose case changed on disk is staged as a rename.
  std::uint32_t stage_all(Calls &calls) {
    const std::vector<std::string> paths = {root().string()};
    std::vector<DravString> list = texts(paths);
    DravFileStageArgs args{};
    args.paths = DravStringArray{list.data(), list.size()};
    args.scan = 1;
    args.case_change = 2;
    return drav_file_stage(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  // One file staged, nothing else looked at.
  std::uint32_t stage_file(Calls &calls, const std::string &relative) {
    const std::vector<std::string> paths = {at(relative)};
    std::vector<DravString> list = texts(paths);
    DravFileStageArgs args{};
    args.paths = DravStringArray{list.data(), list.size()};
    return drav_file_stage(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  std::uint32_t unstage_file(Calls &calls, const std::string &relative) {
    const std::vector<std::string> paths = {at(relative)};
    std::vector<DravString> list = texts(paths);
    DravFileUnstageArgs args{};
    args.paths = DravStringArray{list.data(), list.size()};
    return drav_file_unstage(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  std::uint32_t stage_move(Calls &calls, const std::string &from, const std::string &to) {
    const std::string from_path = at(from), to_path = at(to);
    DravFileStageMoveArgs args{};
    args.from_path = text(from_path);
    args.to_path = text(to_path);
    return drav_file_stage_move(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  std::uint32_t commit(Calls &calls, const std::string &message) {
    DravRevisionCommitArgs args{};
    args.message = text(message);
    return drav_revision_commit(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  std::uint32_t staged_status(Calls &calls) {
    DravRepositoryStatusArgs args{};
    args.staged = 1;
    return drav_repository_status(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  std::uint32_t scan(Calls &calls) {
    DravRepositoryStatusArgs args{};
    args.scan = 1;
    args.staged = 1;
    return drav_repository_status(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  std::uint32_t reset(Calls &calls, const std::string &relative) {
    const std::vector<std::string> paths = {relative.empty() ? root().string() : at(relative)};
    std::vector<DravString> list = texts(paths);
    DravFileResetArgs args{};
    args.paths = DravStringArray{list.data(), list.size()};
    return drav_file_reset(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  std::uint32_t create_branch(Calls &calls, const std::string &name, const std::string &id_hex) {
    DravBranchCreateArgs args{};
    args.branch = text(name);
    args.id = text(id_hex);
    return drav_branch_create(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  std::uint32_t switch_branch(Calls &calls, const std::string &name) {
    DravBranchSwitchArgs args{};
    args.branch = text(name);
    return drav_branch_switch(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  // A switch that keeps the user's work (`keep`: the globals' force) or overwrites it (the call's
  // reset).
  std::uint32_t forced_switch(Calls &calls, const std::string &name, bool keep) {
    DravBranchSwitchArgs args{};
    args.branch = text(name);
    args.reset = keep ? 0 : 1;
    drav_globals_t options = globals();
    options.force = keep ? 1 : 0;
    return drav_branch_switch(&options, &args, calls.user_data(), &Calls::callback);
  }
  std::uint32_t merge(Calls &calls, const std::string &branch) {
    const std::string message = "merge " + branch;
    DravBranchMergeStartArgs args{};
    args.branch = text(branch);
    args.message = text(message);
    return drav_branch_merge_start(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  std::uint32_t abort_merge(Calls &calls) {
    DravBranchMergeAbortArgs args{};
    return drav_branch_merge_abort(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  std::uint32_t revert(Calls &calls, const std::string &revision, bool no_commit = false) {
    const std::string message = "revert " + revision;
    DravRevisionRevertArgs args{};
    args.revision = text(revision);
    args.message = text(message);
    args.no_commit = no_commit ? 1 : 0;
    return drav_revision_revert(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  // The current branch's head moved to `revision`, the working copy with it.
  std::uint32_t branch_reset(Calls &calls, const std::string &revision) {
    DravBranchResetArgs args{};
    args.revision = text(revision);
    return drav_branch_reset(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  std::uint32_t abort_revert(Calls &calls) {
    DravRevisionRevertAbortArgs args{};
    return drav_revision_revert_abort(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  std::uint32_t resolve_revert(Calls &calls, const std::vector<std::string> &absolute) {
    std::vector<DravString> list = texts(absolute);
    DravRevisionRevertResolveArgs args{};
    args.paths = DravStringArray{list.data(), list.size()};
    return drav_revision_revert_resolve(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  std::uint32_t history(Calls &calls) {
    DravRevisionHistoryArgs args{};
    args.length = 100000;
    return drav_revision_history(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  std::uint32_t resolve(Calls &calls, const std::vector<std::string> &absolute) {
    std::vector<DravString> list = texts(absolute);
    DravBranchMergeResolveArgs args{};
    args.paths = DravStringArray{list.data(), list.size()};
    return drav_branch_merge_resolve(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  // One side taken for the paths; none stands for the whole working copy.
  std::uint32_t resolve_side(Calls &calls, const std::vector<std::string> &absolute, bool theirs) {
    std::vector<DravString> list = texts(absolute);
    const DravStringArray paths{list.data(), list.size()};
    if (theirs) {
      DravBranchMergeResolveTheirsArgs args{};
      args.paths = paths;
      return drav_branch_merge_resolve_theirs(&globals(), &args, calls.user_data(), &Calls::callback);
    }
    DravBranchMergeResolveMineArgs args{};
    args.paths = paths;
    return drav_branch_merge_resolve_mine(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  std::uint32_t restart(Calls &calls, const std::vector<std::string> &absolute) {
    std::vector<DravString> list = texts(absolute);
    DravBranchMergeRestartArgs args{};
    args.paths = DravStringArray{list.data(), list.size()};
    return drav_branch_merge_restart(&globals(), &args, calls.user_data(), &Calls::callback);
  }
  std::uint32_t info(Calls &calls, const std::vector<std::string> &relative) {
    std::vector<std::string> absolute;
    for (const std::string &path : relative) absolute.push_back(at(path));
    std::vector<DravString> list = texts(absolute);
    DravFileInfoArgs args{};
    args.paths = DravStringArray{list.data(), list.size()};
    return drav_file_info(&globals(), &args, calls.user_data(), &Calls::callback);
  }
};

// ---- what is compared ------------------------------------------------------------------------

// A working tree's files: "x:" or "f:" and the bytes, by path; folders left out.
Tree files_of(const fs::path &root) {
  Tree tree = read_tree(root);
  std::erase_if(tree, [](const auto &entry) { return entry.second == "d"; });
  return tree;
}

std::string describe_difference(const Tree &ours, const Tree &theirs) {
  std::ostringstream out;
  for (const auto &[path, value] : ours) {
    const auto found = theirs.find(path);
    if (found == theirs.end()) out << "  only here: " << path << "\n";
    else if (found->second != value) out << "  differs: " << path << " (" << value.substr(0, 2) << " here, " << found->second.substr(0, 2) << " in git)\n";
  }
  for (const auto &[path, value] : theirs)
    if (!ours.count(path)) out << "  only in git: " << path << "\n";
  return out.str();
}

// The entries of git's output with -z, each ended by a NUL.
std::vector<std::string> nul_entries(const std::string &out) {
  std::vector<std::string> entries;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\0', at);
    entries.push_back(out.substr(at, end - at));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return entries;
}

// Git's view of the working tree's changes, in the library's letters: "A path" (untracked or
// added), "D path", "K path" (modified, also a mode change).
std::set<std::string> git_status(const drav_test::GitRepository &git) {
  std::set<std::string> lines;
  const std::string out = git.run({"status", "--porcelain=v1", "-z", "--untracked-files=all", "--no-renames"}).out;
  for (const std::string &entry : nul_entries(out)) {
    if (entry.size() < 4) continue;
    const std::string code = entry.substr(0, 2);
    const std::string path = entry.substr(3);
    char letter = 'K';
    // Added by a merge in progress and deleted in the working tree since: the merge's commit
    // will not hold it, and the library lists it as deleted (marked as the merge's).
    if (code == "AD") letter = 'D';
    else if (code == "??" || code[0] == 'A') letter = 'A';
    else if (code[0] == 'D' || code[1] == 'D') letter = 'D';
    lines.insert(std::string(1, letter) + " " + path);
  }
  return lines;
}

// The files of a commit: path to its mode ("100644" or "100755").
std::map<std::string, std::string> git_committed_modes(const drav_test::GitRepository &git, const std::string &revision) {
  std::map<std::string, std::string> modes;
  for (const std::string &entry : nul_entries(git.run({"ls-tree", "-r", "-z", revision}).out)) {
    const std::size_t tab = entry.find('\t');
    if (tab == std::string::npos) continue;
    modes[entry.substr(tab + 1)] = entry.substr(0, 6);
  }
  return modes;
}

// The second byte of the letter of U+00C0-U+00FE at `at` (two bytes in UTF-8, C3 80-BE) in the
// other case, or 0 where no such letter starts there (× and ÷ have no case; ß and ÿ have no
// other case in that block).
int other_case_of_latin(const std::string &text, std::size_t at) {
  if (at + 1 >= text.size() || static_cast<unsigned char>(text[at]) != 0xC3) return 0;
  const unsigned next = static_cast<unsigned char>(text[at + 1]);
  if (next < 0x80 || next > 0xBE || next == 0x97 || next == 0x9F || next == 0xB7) return 0;
  return static_cast<int>(next ^ 0x20u);
}

// Lower-cased as the library matches names: ASCII letters and the accented Latin letters the walk
// respells (the library lower-cases all of Unicode; the walk's names hold no other capitals).
std::string lower(std::string text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      text[at] = static_cast<char>(std::tolower(c));
    } else if (const int other = other_case_of_latin(text, at); other != 0) {
      if (static_cast<unsigned>(other) > static_cast<unsigned char>(text[at + 1])) text[at + 1] = static_cast<char>(other);
      ++at;
    }
  }
  return text;
}

bool below(const std::string &path, const std::string &folder) {
  return folder.empty() || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

// How git merged one branch in one mode: its verdict, the tree it left and the paths it stopped at.
struct GitMerged {
  bool conflict = false;
  bool died = false;  // git's merge was killed by a signal (its own BUG() aborts it)
  Tree tree;
  std::set<std::string> unmerged;
};

// ---- the walk --------------------------------------------------------------------------------

const std::vector<std::string> kFolders = {"", "src", "src/lib", "notes", "deep/a/b", "n d", "données", "Docs", "k"};
const std::vector<std::string> kNames = {"readme.txt", "main.c",       "util.h",     "todo list.txt", "résumé.txt",
                                         "leaf.md",    "run.sh",       "image.bin",  "sound data.bin", "Data.bin",
                                         "data.bin",   "empty here.txt", "文字.txt", "x"};
const std::vector<std::string> kWords = {"alpha", "beta", "gamma", "delta", "épsilon", "ζῆτα", "eta", "theta", "iota", "kappa"};
// The endings of the side files and of the library's temporaries, also in other letter case: the
// library keeps every such name out of its revisions whatever its case.
constexpr std::array<std::string_view, 6> kSideFileSuffixes = {"~mine", "~theirs", "~base", "~MINE", "~Theirs", ".~DravTemp"};
const std::vector<std::string> kSideFileBases = {"backup", "draft.txt", "old notes"};
// Names that end like the library's own names (the temporary of a rename of case, a side
// file's ending followed by more, a temporary's ending cut short) and are none of them.
const std::vector<std::string> kLookalikeNames = {"run.sh.~dravcase", "notes~mine.txt", "old~theirs~", "draft.~dravtem",
                                                  "data~base.bin", "~mine2"};
// "résumé.txt" and "données" of the lists above, decomposed (NFD).
const std::vector<std::string> kDecomposedNames = {"re\xcc\x81sume\xcc\x81.txt", "cafe\xcc\x81.md"};
const std::vector<std::string> kDecomposedFolders = {"", "donne\xcc\x81" "es", "src"};
const std::vector<std::string> kBranches = {"side", "topic", "fix", "feature", "release", "hotfix", "spike", "docs", "ui"};

enum class GitMode { NoRenames, Renames };

class Walk {
 public:
  // `two_modes` adds the step of files changed to the same bytes on two branches in two modes;
  // a walk kept for what its seed reaches goes without it, as it went when it was kept.
  // `take_sides` settles some merges' conflicts by taking a side; the kept walks go without it.
  // `respelled_anew` adds the step of a folder moved away and made anew in another case;
  // `accented_case` respells accented letters too (see `in_other_case`); the kept walks go
  // without both.
  Walk(unsigned seed, const fs::path &peer_root, bool tree_shapes, bool two_modes = true, bool take_sides = true,
       bool respelled_anew = true, bool accented_case = true)
      : seed_(seed), random_(seed), shapes_random_(seed ^ 0x5bd1e995u), case_sides_random_(seed ^ 0x27d4eb2fu),
        work_random_(seed ^ 0x85ebca6bu), abort_random_(seed ^ 0x165667b1u), case_kinds_random_(seed ^ 0x9e3779b9u),
        moved_away_random_(seed ^ 0xc2b2ae35u), empty_twin_random_(seed ^ 0x27220a95u),
        made_anew_random_(seed ^ 0x61c88647u), replaced_in_case_random_(seed ^ 0x7feb352du),
        moved_into_random_(seed ^ 0x4cf5ad43u),
        folder_left_random_(seed ^ 0x2545f491u), into_own_file_random_(seed ^ 0x632be5abu),
        more_shapes_random_(seed ^ 0x3c6ef372u), users_work_random_(seed ^ 0xa54ff53au),
        beside_random_(seed ^ 0x510e527fu), revert_work_random_(seed ^ 0x9b05688cu), reset_work_random_(seed ^ 0x1f83d9abu),
        deep_random_(seed ^ 0x5be0cd19u), crowded_random_(seed ^ 0x6a09e667u), links_random_(seed ^ 0xbb67ae85u),
        forced_random_(seed ^ 0x3c6ef372u ^ 0xa54ff53au), refusal_random_(seed ^ 0x510e527fu ^ 0x9b05688cu),
        case_mode_random_(seed ^ 0x1f83d9abu ^ 0x5be0cd19u), two_modes_random_(seed ^ 0x9e3779b9u ^ 0x7feb352du),
        sides_random_(seed ^ 0x85ebca6bu ^ 0xc2b2ae35u), held_back_random_(seed ^ 0x428a2f98u),
        respelled_anew_random_(seed ^ 0x71374491u), git_(peer_root), tree_shapes_(tree_shapes),
        two_modes_(two_modes), take_sides_(take_sides), respelled_anew_(respelled_anew),
        accented_case_(accented_case) {}

  // Runs `steps` steps; stops at the first difference, which the test reports. A step that
  // throws ends this walk as a failure with its steps, and the next walks still run.
  void run(int steps) {
    try {
      run_steps(steps);
    } catch (const std::exception &error) {
      fail(std::string("the walk stopped on an exception: ") + error.what());
    }
  }
  void run_steps(int steps) {
    ignore_side_file_names_in_git();
    write_text("readme.txt");
    if (!commit_both("root")) return;
    branches_ = {"main"};
    current_ = "main";
    // A second branch from the start, so that switches and merges come early.
    branch_step();
    for (int step = 0; step < steps && !failed() && !stopped_; ++step) {
      one_step();
      ++steps_made_;
    }
    if (!failed() && !stopped_) check_history();
  }
  bool failed() const { return !failure_.empty(); }
  // Fewer than asked where the walk ended early (the trees part ways by design) or failed.
  int steps_made() const { return steps_made_; }
  std::string report() const {
    std::ostringstream out;
    out << "seed " << seed_ << ": " << failure_ << "\nsteps:\n";
    for (const std::string &line : log_) out << "  " << line << "\n";
    return out.str();
  }
  // What the walk did, by kind.
  std::map<std::string, int> counts;
  // Both working copies as they are, copied below `folder` (to look at after a failure). The
  // walk's deep paths pass the longest one system call takes once below `folder`, so the copy
  // goes a folder at a time; what it cannot copy is named on a line and the rest is kept.
  void keep(const fs::path &folder) const {
    fs::create_directories(folder);
    for (const auto &[from, name] : {std::pair{library_.root(), "library"}, std::pair{git_.root(), "git"}}) {
      fs::create_directories(folder / name);
      const int source = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const int target = ::open((folder / name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      std::string error = from.string() + ": " + std::strerror(errno);
      if (source < 0 || target < 0 || !drav_test_support::copy_files_in(source, target, error))
        std::printf("keeping %s in %s stopped at %s\n", name, folder.c_str(), error.c_str());
      if (source >= 0) ::close(source);
      if (target >= 0) ::close(target);
    }
  }

 private:
  void fail(const std::string &what) {
    if (failure_.empty()) failure_ = what;
  }
  void note(const std::string &line) { log_.push_back(line); }
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  std::string pick_word() { return kWords[pick(kWords.size())]; }
  // Where the move calls took `path`, over any number of moves, on any branch (not `path`).
  std::set<std::string> moved_on_from(const std::string &path) const {
    std::set<std::string> reached = {path};
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto &[from, to] : moves_)
        if (reached.count(from) && reached.insert(to).second) grew = true;
    }
    reached.erase(path);
    return reached;
  }
  // The names the move calls took to `path` from, over any number of moves, and `path` itself.
  std::set<std::string> moved_here_along(const std::string &path) const {
    std::set<std::string> origins = {path};
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto &[from, to] : moves_)
        if (origins.count(to) && origins.insert(from).second) grew = true;
    }
    return origins;
  }

  // ---- the trees ----
  std::vector<fs::path> roots() const { return {library_.root(), git_.root()}; }
  Tree git_tree() const { return read_tree(git_.root()); }
  std::vector<std::string> present() const {
    std::vector<std::string> out;
    for (const auto &[path, what] : files_of(git_.root()))
      if (!side_file_name(path)) out.push_back(path);
    return out;
  }
  std::vector<std::string> folders() const {
    std::vector<std::string> out;
    for (const auto &[path, what] : git_tree())
      if (what == "d") out.push_back(path);
    return out;
  }
  // Whether `path` can be made: nothing there but folders on the way, and no entry whose name
  // differs from one of its own only in letter case.
  bool can_make(const std::string &path) const {
    // No file system holds a name of more than 255 bytes (a long name moved with a suffix).
    for (std::size_t at = 0, slash = 0; slash != std::string::npos; at = slash + 1) {
      slash = path.find('/', at);
      if ((slash == std::string::npos ? path.size() : slash) - at > 255) return false;
    }
    // A folder without files, which the library's revision keeps and git does not, is in the way.
    std::error_code error;
    if (fs::exists(fs::symlink_status(library_.root() / fs::u8path(path), error))) return false;
    const Tree tree = git_tree();
    if (tree.count(path)) return false;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const auto found = tree.find(path.substr(0, slash));
      if (found != tree.end() && found->second != "d") return false;
    }
    // What the staged state still holds counts too (a folder deleted on disk only).
    std::set<std::string> entries;
    for (const auto &[entry, what] : tree) entries.insert(entry);
    for (const std::string &file : tracked_) {
      for (std::size_t slash = file.find('/'); slash != std::string::npos; slash = file.find('/', slash + 1))
        entries.insert(file.substr(0, slash));
      entries.insert(file);
    }
    entries.insert(tracked_folders_.begin(), tracked_folders_.end());
    for (const std::string &entry : entries) {
      const std::string l = lower(entry);
      for (std::size_t end = 0; end != std::string::npos;) {
        end = path.find('/', end == 0 ? 0 : end + 1);
        const std::string prefix = path.substr(0, end);
        if (l == lower(prefix) && entry != prefix) return false;
        if (end == std::string::npos) break;
      }
    }
    return true;
  }
  std::string long_name() {
    // 240 to 255 bytes in all, the longest a name can be.
    const std::size_t length = 240 + pick(16);
    return std::string(length - 4, static_cast<char>('a' + pick(26))) + ".txt";
  }
  // A path for a new file, or an existing file's path.
  std::string some_path() {
    const std::string &folder = kFolders[pick(kFolders.size())];
    const std::string name = tree_shapes_ && pick(12) == 0 ? long_name() : kNames[pick(kNames.size())];
    return folder.empty() ? name : folder + "/" + name;
  }

  // The same file operation on both trees.
  void put(const std::string &relative, const std::string &bytes) {
    for (const fs::path &root : roots()) {
      const fs::path path = root / fs::u8path(relative);
      fs::create_directories(path.parent_path());
      // Written in place, so that a file keeps its executable bit as an editor keeps it.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
  }
  std::string text_lines(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += pick_word() + " " + std::to_string(pick(100)) + "\n";
    return text;
  }
  // A path to write: an existing file, or a new one that can be made; empty when none.
  std::string writable(const std::string &path) {
    // A folder without files, which the library's revision keeps and git does not, is in the way.
    if (fs::is_directory(library_.root() / fs::u8path(path))) return std::string();
    const Tree tree = git_tree();
    const auto found = tree.find(path);
    if (found != tree.end()) return found->second == "d" ? std::string() : path;
    return can_make(path) ? path : std::string();
  }
  void write_text(const std::string &wanted) {
    const std::string path = writable(wanted);
    if (path.empty()) return;
    note("write text " + path);
    put(path, text_lines(3 + pick(8)));
  }
  void write_unterminated(const std::string &wanted) {
    const std::string path = writable(wanted);
    if (path.empty()) return;
    note("write text without a final newline " + path);
    std::string text = text_lines(1 + pick(4));
    text.pop_back();
    put(path, text);
  }
  void write_empty(const std::string &wanted) {
    const std::string path = writable(wanted);
    if (path.empty()) return;
    note("write empty " + path);
    put(path, "");
  }
  // Text that holds a NUL byte past the part git looks at to tell text from binary: text to
  // both, never the walk's binary files, which start with bytes that are never UTF-8.
  static bool text_with_nul(const std::string &bytes) {
    return bytes.find('\0') >= 8000 && bytes.find('\0') != std::string::npos;
  }
  void write_binary(const std::string &wanted) {
    const std::string path = writable(wanted);
    if (path.empty()) return;
    note("write binary " + path);
    // NUL and bytes that are never UTF-8 near the start: binary to both sides.
    std::string bytes = std::string("\x00\xff\xfe", 3);
    const std::size_t size = 16 + pick(200);
    for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>(pick(256));
    put(path, bytes);
  }
  void edit_text(const std::string &path) {
    const auto bytes = file_bytes(git_.root() / fs::u8path(path));
    std::string text(bytes.begin(), bytes.end());
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    if (lines.empty() || (text.find('\0') != std::string::npos && !text_with_nul(text))) return write_text(path);
    const std::size_t at = pick(lines.size());
    switch (pick(3)) {
      case 0: lines[at] = pick_word() + " edited\n"; break;
      case 1: lines.insert(lines.begin() + static_cast<long>(at), pick_word() + " inserted\n"); break;
      default: lines.erase(lines.begin() + static_cast<long>(at)); break;
    }
    std::string edited;
    for (const std::string &line : lines) edited += line;
    // A line replaced by the words it already held is no edit: nothing would be left to commit.
    if (edited == text) edited += pick_word() + " added\n";
    note("edit " + path);
    put(path, edited);
  }
  void remove(const std::string &path) {
    note("delete " + path);
    for (const fs::path &root : roots()) fs::remove_all(root / fs::u8path(path));
  }
  void rename_both(const std::string &from, const std::string &to) {
    for (const fs::path &root : roots()) {
      fs::create_directories((root / fs::u8path(to)).parent_path());
      fs::rename(root / fs::u8path(from), root / fs::u8path(to));
    }
  }
  void chmod(const std::string &path) {
    note("chmod " + path);
    const fs::perms all = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    const bool on = (fs::status(git_.root() / fs::u8path(path)).permissions() & fs::perms::owner_exec) == fs::perms::none;
    for (const fs::path &root : roots())
      fs::permissions(root / fs::u8path(path), all, on ? fs::perm_options::add : fs::perm_options::remove);
  }

  // A file moved on disk, sometimes edited on the way: a deletion and an addition to both.
  void disk_move(const std::vector<std::string> &files) {
    const std::string from = files[pick(files.size())];
    const std::string to = some_path();
    if (!can_make(to)) return;
    note("move on disk " + from + " -> " + to);
    rename_both(from, to);
    if (pick(2) == 0) edit_text(to);
  }
  // The files the library's staged state holds: the current revision's, moved as staged since.
  std::vector<std::string> tracked(const std::vector<std::string> &files) const {
    std::vector<std::string> out;
    for (const std::string &file : files)
      if (tracked_.count(file)) out.push_back(file);
    return out;
  }
  // A file or a folder the staged state holds, moved with the move call (git: renamed, found at
  // the commit).
  void staged_move(const std::vector<std::string> &present_files) {
    const std::vector<std::string> files = tracked(present_files);
    std::vector<std::string> dirs;
    for (const std::string &dir : folders())
      if (std::any_of(files.begin(), files.end(), [&](const std::string &file) { return below(file, dir); }))
        dirs.push_back(dir);
    if (files.empty()) return;
    std::string from, to;
    if (!dirs.empty() && pick(3) == 0) {
      from = dirs[pick(dirs.size())];
      const std::string &into = kFolders[pick(kFolders.size())];
      const std::string name = from.substr(from.rfind('/') + 1) + (pick(2) ? " moved" : "2");
      to = into.empty() ? name : into + "/" + name;
      if (below(to, from)) return;
    } else {
      from = files[pick(files.size())];
      to = some_path();
    }
    move_staged(from, to);
  }
  void move_staged(const std::string &from, const std::string &to) {
    if (from == to || !can_make(to)) return;
    if (!stage_the_move(from, to)) return;
    // Now and then the user goes on at once from the two places the move made.
    if (tree_shapes_ && std::uniform_int_distribution<int>(0, 2)(shapes_random_) == 0) after_staged_move(from, to);
  }
  // `from` moved to `to` on disk in both trees, and with the move call here.
  bool stage_the_move(const std::string &from, const std::string &to) {
    note("stage move " + from + " -> " + to);
    rename_both(from, to);
    staged_ = true;
    Calls calls;
    if (calls.failed(library_.stage_move(calls, from, to))) return fail("stage move failed: " + calls.first_error()), false;
    std::set<std::string> moved;
    for (const std::string &file : tracked_) {
      if (file != from && !below(file, from)) {
        moved.insert(file);
        continue;
      }
      moved.insert(to + file.substr(from.size()));
      note_moved(from, to, file);
      moves_.emplace(file, to + file.substr(from.size()));
    }
    tracked_ = std::move(moved);
    ++counts["staged moves"];
    return true;
  }
  // What a user does next at the places a staged move made: a new file where it left, with the
  // moved one deleted or kept; the moved node moved on; the folder it went into moved; another
  // tracked file moved onto the place it left.
  void after_staged_move(const std::string &from, const std::string &to) {
    switch (std::uniform_int_distribution<int>(0, 3)(shapes_random_)) {
      case 0: {
        if (pick(2) == 0) remove(to);
        if (!can_make(from)) return;
        note("write text where the move left " + from);
        put(from, text_lines(3));
        ++counts["new files where a staged move left"];
        return;
      }
      case 1: {
        const std::string next = some_path();
        if (next == to || below(next, to) || !can_make(next)) return;
        if (stage_the_move(to, next)) ++counts["staged moves moved on"];
        return;
      }
      case 2: {
        const std::size_t slash = to.rfind('/');
        if (slash == std::string::npos) return;
        const std::string folder = to.substr(0, slash);
        const std::string &into = kFolders[pick(kFolders.size())];
        const std::string name = folder.substr(folder.rfind('/') + 1) + " moved";
        const std::string place = into.empty() ? name : into + "/" + name;
        if (place == folder || below(place, folder) || !can_make(place)) return;
        if (stage_the_move(folder, place)) ++counts["folders moved after a move into them"];
        return;
      }
      default: {
        std::vector<std::string> files;
        for (const std::string &file : tracked(present()))
          if (file != to && !below(file, to) && !below(from, file)) files.push_back(file);
        if (files.empty() || !can_make(from)) return;
        if (stage_the_move(files[pick(files.size())], from)) ++counts["staged moves onto a place a move left"];
        return;
      }
    }
  }
  // Where a move of `from` to `to` took `file`, and, for a moved folder, the folders on the way
  // there: each is one node with the one it came from.
  void note_moved(const std::string &from, const std::string &to, const std::string &file) {
    const std::string now = to + file.substr(from.size());
    moved_to_.insert(now);
    move_branches_[{file, now}].insert(current_);
    uncommitted_moves_.emplace_back(std::make_pair(file, now), current_);
    move_order_.emplace_back(file, now);
    for (std::size_t slash = now.rfind('/'); slash != std::string::npos && slash >= to.size();
         slash = slash == 0 ? std::string::npos : now.rfind('/', slash - 1))
      moved_to_.insert(now.substr(0, slash));
  }
  // `path` with the first letter of its last name in the other case; empty when that name has
  // no ASCII letter. Where the walk respells accented letters, most names that hold one (which
  // ones is fixed by the name, whatever its case, so that the respelling turns back) have their
  // first accented Latin letter turned instead: "résumé.txt" -> "rÉsumé.txt", a name the library
  // holds as the same node and git as another file.
  std::string in_other_case(const std::string &path) const {
    std::string to = path;
    std::size_t letter = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    if (accented_case_) {
      const std::string name = lower(path.substr(letter));
      unsigned sum = 0;
      for (const char c : name) sum += static_cast<unsigned char>(c);
      for (std::size_t at = letter; sum % 4 != 3 && at + 1 < to.size(); ++at)
        if (const int other = other_case_of_latin(to, at); other != 0) {
          to[at + 1] = static_cast<char>(other);
          return to;
        }
    }
    while (letter < to.size() && !std::isalpha(static_cast<unsigned char>(to[letter]))) ++letter;
    if (letter >= to.size() || static_cast<unsigned char>(to[letter]) >= 0x80) return std::string();
    to[letter] = std::isupper(static_cast<unsigned char>(to[letter])) ? static_cast<char>(std::tolower(to[letter]))
                                                                       : static_cast<char>(std::toupper(to[letter]));
    return to;
  }
  // The first letter of a file's or a folder's name in the other case.
  void case_rename(const std::vector<std::string> &files) {
    // Folders that hold files: the rename of an empty one, which git does not see, would stay
    // uncommitted across a switch and meet the other spelling there.
    std::vector<std::string> dirs;
    for (const std::string &dir : folders())
      if (std::any_of(files.begin(), files.end(), [&](const std::string &file) { return below(file, dir); }))
        dirs.push_back(dir);
    const bool folder = !dirs.empty() && pick(4) == 0;
    rename_in_case(folder ? dirs[pick(dirs.size())] : files[pick(files.size())], files);
  }
  // The first letter of the name of `from`, a file or a folder that holds files, in the other
  // case; whether it was renamed.
  bool rename_in_case(const std::string &from, const std::vector<std::string> &files) {
    const std::string to = in_other_case(from);
    if (to.empty()) return false;
    // No other entry may take the new spelling.
    for (const auto &[entry, what] : git_tree())
      if (entry != from && lower(entry) == lower(to)) return false;
    note("rename case " + from + " -> " + to);
    rename_both(from, to);
    // A rename of case is recorded as a move: the files keep their identity.
    for (const std::string &file : files) {
      if (file != from && !below(file, from)) continue;
      note_moved(from, to, file);
      moves_.emplace(file, to + file.substr(from.size()));
    }
    case_renamed_.emplace_back(from, to);
    ++counts["case renames"];
    if (std::mismatch(from.begin(), from.end(), to.begin()).first != from.end() &&
        static_cast<unsigned char>(*std::mismatch(from.begin(), from.end(), to.begin()).first) >= 0x80)
      ++counts["case renames of an accented letter"];
    return true;
  }
  // A file swapped for a folder of that name holding a new file, or a folder for a file.
  void swap_kind(const std::vector<std::string> &files) {
    const std::vector<std::string> dirs = folders();
    if (dirs.empty() || pick(2) == 0) {
      const std::string file = files[pick(files.size())];
      note("swap file for folder " + file);
      swapped_ = true;
      for (const fs::path &root : roots()) fs::remove(root / fs::u8path(file));
      put(file + "/inner.txt", text_lines(2));
    } else {
      const std::string folder = dirs[pick(dirs.size())];
      note("swap folder for file " + folder);
      for (const fs::path &root : roots()) fs::remove_all(root / fs::u8path(folder));
      put(folder, text_lines(2));
    }
    ++counts["kind swaps"];
  }

  // ---- names, contents and links of walks with tree shapes ----

  // Names that end like the library's conflict side files, which it never tracks and leaves
  // alone; git is told to ignore them as well.
  static bool side_file_name(const std::string &path) {
    for (const std::string_view suffix : kSideFileSuffixes)
      if (path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
        return true;
    return false;
  }
  void ignore_side_file_names_in_git() {
    if (!tree_shapes_) return;
    const fs::path exclude = git_.root() / ".git" / "info" / "exclude";
    fs::create_directories(exclude.parent_path());
    std::ofstream out(exclude, std::ios::app);
    for (const std::string_view suffix : kSideFileSuffixes) out << "*" << suffix << "\n";
  }
  void shape_step() {
    switch (pick(3)) {
      case 0: return write_crlf(some_path());
      case 1: return write_decomposed();
      default: return write_side_file();
    }
  }
  void write_crlf(const std::string &wanted) {
    const std::string path = writable(wanted);
    if (path.empty()) return;
    note("write text with CRLF line ends " + path);
    std::string text;
    for (std::size_t i = 0, count = 2 + pick(6); i < count; ++i) text += pick_word() + " " + std::to_string(pick(100)) + "\r\n";
    put(path, text);
  }
  // A name in decomposed form (NFD) beside the composed spellings the walk makes elsewhere:
  // other bytes, so another name, to both.
  void write_decomposed() {
    const std::string &folder = kDecomposedFolders[pick(kDecomposedFolders.size())];
    const std::string &name = kDecomposedNames[pick(kDecomposedNames.size())];
    write_text(folder.empty() ? name : folder + "/" + name);
  }
  // A file of the user's named like a side file, which both leave alone. At the root, and named
  // after no file the walk makes: the side file of a conflicted file is the library's own (a
  // merge that would write it where the user has a file is refused), a folder renamed in letter
  // case here takes along what it holds where git leaves it in the old spelling, and a folder
  // holding one is the user's work where a switch writes a file, which git throws away.
  void write_side_file() {
    const std::string_view suffix = kSideFileSuffixes[pick(kSideFileSuffixes.size())];
    const std::string path = kSideFileBases[pick(kSideFileBases.size())] + std::string(suffix);
    if (!can_make(path)) return;
    note("write a file named like a side file " + path);
    put(path, text_lines(2));
    ++counts["files named like side files"];
  }

  // Shapes of contents, of modes and of the user's work before a merge, each now and then.
  std::size_t shape_pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(more_shapes_random_); }
  std::string shape_lines(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += kWords[shape_pick(kWords.size())] + " " + std::to_string(shape_pick(100000)) + "\n";
    return text;
  }
  std::string shape_path() {
    const std::string &folder = kFolders[shape_pick(kFolders.size())];
    const std::string &name = kNames[shape_pick(kNames.size())];
    return folder.empty() ? name : folder + "/" + name;
  }
  void more_shapes_step() {
    switch (shape_pick(8)) {
      case 0: return write_large();
      case 1: return write_text_with_nul();
      case 2: return copy_in_other_mode();
      case 3: return case_rename_and_chmod();
      case 4: return write_lookalike_name();
      case 5: return changed_on_two_sides();
      case 6: return refused_call_then_work();
      default: return merge_refused_over_users_work();
    }
  }
  // A name that ends like one of the library's own without being one, an ordinary file to both:
  // the temporary name of a rename of case, a side file's ending followed by more, a temporary's
  // ending cut short. Tracked, edited, moved and merged as any other.
  void write_lookalike_name() {
    const std::string &folder = kFolders[shape_pick(kFolders.size())];
    const std::string &name = kLookalikeNames[shape_pick(kLookalikeNames.size())];
    const std::string path = writable(folder.empty() ? name : folder + "/" + name);
    if (path.empty()) return;
    note("write a file named like the library's own " + path);
    put(path, shape_lines(2 + shape_pick(4)));
    ++counts["files named like the library's own"];
  }
  void set_executable(const std::string &path, bool executable) {
    const fs::perms all = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    for (const fs::path &root : roots())
      fs::permissions(root / fs::u8path(path), all, executable ? fs::perm_options::add : fs::perm_options::remove);
  }
  // One line of the text at `path` replaced, the first or the last, its line end kept.
  void replace_line(const std::string &path, bool last, const std::string &with) {
    const auto bytes = file_bytes(git_.root() / fs::u8path(path));
    const std::string text(bytes.begin(), bytes.end());
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
      lines.push_back(text.substr(at, end - at));
      at = end;
    }
    if (lines.empty()) return;
    std::string &line = last ? lines.back() : lines.front();
    line = with + (line.size() > 1 && line[line.size() - 2] == '\r' ? "\r\n" : "\n");
    std::string edited;
    for (const std::string &each : lines) edited += each;
    note("replace the " + std::string(last ? "last" : "first") + " line of " + path);
    put(path, edited);
  }
  // A file both branches change in a shape of its own, then merged: the same bytes added on
  // both with the other executable bit; or text with CRLF line ends, or with a NUL byte past
  // its start, that the two branches share and each edits in a line of its own (now and then
  // the same line).
  void changed_on_two_sides() {
    if (branches_.size() < 2 || !settle()) return;
    std::string other;
    do other = branches_[shape_pick(branches_.size())];
    while (other == current_);
    const std::string here = current_;
    const std::string path = shape_path();
    const auto going = [&] { return !failed() && !stopped_; };
    // Nothing of that name on either branch in any spelling, nor on its way or below it.
    const auto free_on = [&](const std::string &revision) {
      const std::string wanted = lower(path);
      for (const std::string &entry : nul_entries(git_.run({"ls-tree", "-r", "-z", "--name-only", revision}).out)) {
        const std::string l = lower(entry);
        if (!entry.empty() && (l == wanted || below(l, wanted) || below(wanted, l))) return false;
      }
      return true;
    };
    if (!can_make(path) || !free_on(here) || !free_on(other)) return;
    const std::size_t kind = shape_pick(3);
    if (kind == 0) {
      const std::string bytes = shape_lines(2 + shape_pick(4));
      const bool executable = shape_pick(2) == 0;
      note("write the same bytes on two branches in two modes " + path);
      put(path, bytes);
      set_executable(path, executable);
      if (!commit_both("the same bytes in one mode") || !going()) return;
      switch_to(other);
      if (!going() || !can_make(path)) return;
      put(path, bytes);
      set_executable(path, !executable);
      if (!commit_both("the same bytes in the other mode") || !going()) return;
      switch_to(here);
      if (!going()) return;
      ++counts["the same bytes added in two modes on two branches"];
      return merge_from(other);
    }
    std::string text;
    if (kind == 1) {
      note("write text with CRLF line ends to merge " + path);
      for (std::size_t i = 0, count = 6 + shape_pick(6); i < count; ++i)
        text += kWords[shape_pick(kWords.size())] + " " + std::to_string(shape_pick(1000)) + "\r\n";
    } else {
      note("write text with a NUL byte past its start to merge " + path);
      while (text.size() < 9000 + shape_pick(2000)) text += shape_lines(10);
      text += std::string("nul \0 inside\n", 13) + shape_lines(4 + shape_pick(4));
    }
    put(path, text);
    if (!commit_both("a text to merge") || !going()) return;
    // Both branches share it from there on: a new branch made here, or, with every name taken,
    // the other branch takes it up by a merge.
    std::vector<std::string> names;
    for (const std::string &name : kBranches)
      if (std::find(branches_.begin(), branches_.end(), name) == branches_.end()) names.push_back(name);
    if (!names.empty()) {
      other = names[shape_pick(names.size())];
      make_branch(other);
    } else {
      switch_to(other);
      if (!going()) return;
      merge_from(here);
    }
    if (!going() || git_.run({"cat-file", "-e", "HEAD:" + path}).status != 0 || !clean_in_git()) return;
    const bool same_line = shape_pick(4) == 0;
    replace_line(path, false, "changed on " + other);
    if (!commit_both("a text changed there") || !going()) return;
    switch_to(here);
    if (!going()) return;
    replace_line(path, !same_line, "changed on " + here);
    if (!commit_both("a text changed here") || !going()) return;
    ++counts[kind == 1 ? "texts with CRLF merged" : "texts with a NUL byte past their start merged"];
    merge_from(other);
  }
  // A call refused for its argument (a merge or a switch naming no branch, a branch made under
  // a name taken), which changes nothing; then what the user does next: the status, a commit of
  // the work at hand, a switch away and back.
  void refused_call_then_work() {
    if (branches_.size() < 2) return;
    const std::string missing = "no " + kBranches[shape_pick(kBranches.size())];
    const std::string taken = branches_[shape_pick(branches_.size())];
    const Tree before = files_of(library_.root());
    Calls refused;
    std::uint32_t rc = 0;
    std::string expected, what;
    bool git_refused = false;
    switch (shape_pick(3)) {
      case 0:
        what = "merge " + missing;
        rc = library_.merge(refused, missing);
        expected = "branch not found: ";
        git_refused = git_.run({"merge", "-q", "--no-edit", missing}).status != 0;
        break;
      case 1:
        what = "switch " + missing;
        rc = library_.switch_branch(refused, missing);
        expected = "branch not found: ";
        git_refused = git_.run({"checkout", "-q", missing}).status != 0;
        break;
      default:
        what = "branch " + taken;
        rc = library_.create_branch(refused, taken, std::string(32, 'f'));
        expected = "Branch " + taken + " already exists";
        git_refused = git_.run({"checkout", "-q", "-b", taken}).status != 0;
        break;
    }
    note(what + " (refused)");
    if (rc != 1) return fail(what + " went ahead" + refused.last_logs());
    if (refused.first_error().rfind(expected, 0) != 0) return fail(what + " refused with: " + refused.first_error());
    if (!git_refused) return fail("git did not refuse " + what);
    if (files_of(library_.root()) != before) return fail("the refused " + what + " changed the working tree");
    ++counts["calls refused for their argument"];
    compare_status();
    if (failed()) return;
    commit_step();
    if (failed() || stopped_ || !settle()) return;
    const std::string here = current_;
    std::string other;
    do other = branches_[shape_pick(branches_.size())];
    while (other == current_);
    switch_to(other);
    if (failed() || stopped_) return;
    switch_to(here);
    if (failed() || stopped_) return;
    compare_status();
  }
  // A large file beside the small ones: past the sizes a scan or a merge reads in one piece.
  void write_large() {
    const std::string path = writable(shape_path());
    if (path.empty()) return;
    std::string bytes;
    if (shape_pick(2) == 0) {
      note("write large text " + path);
      bytes = shape_lines(20000 + shape_pick(60000));
    } else {
      note("write large binary " + path);
      bytes = std::string("\x00\xff\xfe", 3);
      const std::size_t size = (std::size_t{1} << 20) + shape_pick(std::size_t{4} << 20);
      std::uint64_t word = more_shapes_random_();
      for (std::size_t i = 0; i < size; ++i) {
        word = word * 6364136223846793005u + 1442695040888963407u;
        bytes += static_cast<char>(word >> 56);
      }
    }
    put(path, bytes);
    ++counts["large files"];
  }
  // Binary bytes that look like text: text lines with a NUL byte after the first 8,000 bytes,
  // which git reads as text, and which is valid UTF-8, merged as text here.
  void write_text_with_nul() {
    const std::string path = writable(shape_path());
    if (path.empty()) return;
    // Well past the 8,000 bytes, so that edits of lines before it keep the NUL beyond them.
    std::string bytes;
    while (bytes.size() < 10000 + shape_pick(2000)) bytes += shape_lines(10);
    bytes += std::string("nul \0 inside\n", 13) + shape_lines(3 + shape_pick(5));
    note("write text with a NUL byte past its start " + path);
    put(path, bytes);
    ++counts["texts with a NUL byte past their start"];
  }
  // A copy of a file, the same bytes, with the other executable bit, at a new path.
  void copy_in_other_mode() {
    const std::vector<std::string> files = present();
    if (files.empty()) return;
    const std::string from = files[shape_pick(files.size())];
    const std::string to = shape_path();
    if (to == from || !can_make(to)) return;
    note("copy in the other mode " + from + " -> " + to);
    const bool executable =
        (fs::status(git_.root() / fs::u8path(from)).permissions() & fs::perms::owner_exec) != fs::perms::none;
    const fs::perms all = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    for (const fs::path &root : roots()) {
      const fs::path at = root / fs::u8path(to);
      fs::create_directories(at.parent_path());
      fs::copy_file(root / fs::u8path(from), at);
      fs::permissions(at, all, executable ? fs::perm_options::remove : fs::perm_options::add);
    }
    ++counts["copies in the other mode"];
  }
  // A file renamed in case and its executable bit changed, in one commit.
  void case_rename_and_chmod() {
    const std::vector<std::string> files = present();
    if (files.empty()) return;
    const std::string from = files[shape_pick(files.size())];
    if (!rename_in_case(from, files)) return;
    chmod(in_other_case(from));
    ++counts["case renames with a change of mode"];
  }
  // The one common ancestor of this branch and `other`; empty where there are two or more, as
  // after a criss-cross, where git merges from a base of its own making and the library from
  // one of them (see the list at the top): what each side changed since then is not one answer.
  std::string only_merge_base(const std::string &other) {
    std::istringstream lines(git_.run({"merge-base", "--all", "HEAD", other}).out);
    std::vector<std::string> bases;
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) bases.push_back(line);
    return bases.size() == 1 ? bases.front() : std::string();
  }
  // The user's edit of a file the merge writes, or a new file where the merge adds one, left
  // uncommitted: both refuse the merge, naming nothing lost and changing nothing; then the work
  // is committed and the merge made.
  void merge_refused_over_users_work() {
    if (branches_.size() < 2 || !settle()) return;
    std::string other;
    do other = branches_[shape_pick(branches_.size())];
    while (other == current_);
    if (git_.run({"merge-base", "--is-ancestor", other, "HEAD"}).status == 0) return;
    const std::string base = only_merge_base(other);
    if (base.empty()) return;
    // Paths the other side changed since the base, which this side did not: the merge writes
    // them without a conflict. Names in another case on either side, moves made with the move
    // call and folders without files are left out: there the library's one node of a name and
    // its moves decide (see the list at the top).
    const Tree here = git_tree();
    const auto spelled_once = [&](const std::string &path) {
      for (const std::string &revision : {std::string("HEAD"), other})
        for (const std::string &entry : nul_entries(git_.run({"ls-tree", "-r", "-z", "--name-only", revision}).out))
          if (!entry.empty() && entry != path && lower(entry) == lower(path)) return false;
      return true;
    };
    const auto moved = [&](const std::string &path) {
      return std::any_of(moves_.begin(), moves_.end(), [&](const auto &move) {
        return lower(move.first) == lower(path) || lower(move.second) == lower(path);
      });
    };
    const std::set<std::string> mine = [&] {
      const auto entries = nul_entries(git_.run({"diff", "--name-only", "-z", "--no-renames", base, "HEAD", "--"}).out);
      return std::set<std::string>(entries.begin(), entries.end());
    }();
    std::vector<std::string> edits, additions;
    for (const std::string &path : nul_entries(git_.run({"diff", "--name-only", "-z", "--no-renames", base, other, "--"}).out)) {
      if (path.empty() || mine.count(path) || moved(path) || !spelled_once(path)) continue;
      const bool theirs_holds = git_.run({"cat-file", "-e", other + ":" + path}).status == 0;
      const auto found = here.find(path);
      if (found != here.end() && found->second != "d") edits.push_back(path);
      else if (found == here.end() && theirs_holds && can_make(path)) additions.push_back(path);
    }
    if (edits.empty() && additions.empty()) return;
    const bool edit = !edits.empty() && (additions.empty() || shape_pick(2) == 0);
    const std::string path = edit ? edits[shape_pick(edits.size())] : additions[shape_pick(additions.size())];
    if (edit) {
      const auto bytes = file_bytes(git_.root() / fs::u8path(path));
      note("edit before a merge writes it " + path);
      put(path, std::string(bytes.begin(), bytes.end()) + "the user's line\n");
    } else {
      note("write a file of the user's where a merge adds one " + path);
      put(path, shape_lines(2));
    }
    const Tree before = files_of(library_.root());
    const Tree git_before = git_tree();
    note("merge " + other + " into " + current_ + " (refused)");
    keep_before_merge();
    Calls refused;
    if (library_.merge(refused, other) == 0)
      return fail("merge over the user's work at " + path + " went ahead" + refused.last_logs());
    if (refused.first_error() != "Local modifications prevent synchronization")
      return fail("merge over the user's work refused with: " + refused.first_error());
    if (files_of(library_.root()) != before) return fail("the refused merge changed the working tree");
    if (!git_refuses_merge(other, git_before)) return fail("git merged over the user's work at " + path);
    compare_trees("a merge refused for the user's work");
    if (failed()) return;
    compare_status();
    if (failed()) return;
    ++counts[edit ? "merges refused for the user's edit" : "merges refused for the user's new file"];
    if (!settle()) return;
    merge_from(other);
  }

  // Whether git refuses the merge of `other` as the merges of the walk run it (without rename
  // detection) and leaves no merge under way; what a refusal left behind is taken away again.
  bool git_refuses_merge(const std::string &other, const Tree &before) {
    if (drav_test::run_git({"-C", git_.root().string(), "-c", "merge.renames=false", "-c", "merge.directoryRenames=false",
                            "-c", "user.name=peer", "-c", "user.email=peer@localhost", "-c", "commit.gpgSign=false",
                            "merge", "-q", "--no-ff", "--no-edit", "-s", "recursive", "-X", "no-renames", other})
                .status == 0 ||
        git_.run({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).status == 0)
      return false;
    drop_files_a_refused_git_merge_left(other, before);
    return true;
  }

  // The user's work where a merge takes a file away or puts one, left uncommitted: an edit of a
  // file the other branch moved (with the move call, or on disk and found by the commit's scan),
  // deleted, renamed in case or replaced by a folder of its name, or a new file of the user's at
  // the name the other branch moved a file into, in that spelling or in another. Both refuse the
  // merge, naming the path and changing nothing (the name in another case is one node here and
  // refused here only: git writes the second spelling beside it, and is not asked). Then what the
  // user tries next: an abort, which both refuse with no merge under way, or a switch to that
  // branch, refused for the same work; and the work moved out of the way (or committed), and the
  // merge made.
  void users_work_where_a_merge_moves() {
    if (!settle()) return;
    std::vector<std::string> names;
    for (const std::string &name : kBranches)
      if (std::find(branches_.begin(), branches_.end(), name) == branches_.end()) names.push_back(name);
    const auto going = [&] { return !failed() && !stopped_; };
    // The other side: a new branch made here, or one there is, where the file is as here and as
    // in the two branches' common ancestor.
    std::string other, base;
    if (names.empty() || (branches_.size() > 1 && shape_pick(2) == 0)) {
      if (branches_.size() < 2) return;
      do other = branches_[shape_pick(branches_.size())];
      while (other == current_);
      base = only_merge_base(other);
      if (base.empty()) return;
    }
    // A file committed here in one spelling, never moved with the move call (whose identity a
    // merge follows, see the list at the top), a plain file in both trees.
    const std::vector<std::string> committed = nul_entries(git_.run({"ls-tree", "-r", "-z", "--name-only", "HEAD"}).out);
    const std::vector<std::string> theirs_committed =
        other.empty() ? committed : nul_entries(git_.run({"ls-tree", "-r", "-z", "--name-only", other}).out);
    const auto spelled_twice = [&](const std::vector<std::string> &entries, const std::string &path) {
      return std::any_of(entries.begin(), entries.end(),
                         [&](const std::string &entry) { return entry != path && lower(entry) == lower(path); });
    };
    const auto unchanged = [&](const std::string &path) {
      if (other.empty()) return true;
      for (const std::string &side : {std::string("HEAD"), other})
        if (git_.run({"diff", "--quiet", "--no-renames", base, side, "--", path}).status != 0) return false;
      return true;
    };
    std::vector<std::string> files;
    for (const std::string &path : committed) {
      if (path.empty() || side_file_name(path)) continue;
      if (spelled_twice(committed, path) || spelled_twice(theirs_committed, path) || !unchanged(path) ||
          std::any_of(moves_.begin(), moves_.end(), [&](const auto &move) {
            return lower(move.first) == lower(path) || lower(move.second) == lower(path);
          }))
        continue;
      bool plain = true;
      for (const fs::path &root : roots()) plain = plain && fs::is_regular_file(fs::symlink_status(root / fs::u8path(path)));
      if (plain) files.push_back(path);
    }
    if (files.empty()) return;
    const std::string file = files[shape_pick(files.size())];
    enum Theirs { StagedMove, DiskMove, Deletion, CaseRename, Folder };
    const auto theirs = static_cast<Theirs>(shape_pick(5));
    std::string to;  // where a move takes the file
    if (theirs == StagedMove || theirs == DiskMove) {
      to = shape_path();
      if (to == file || below(to, file) || !can_make(to)) return;
    }
    if (theirs == CaseRename && in_other_case(file).empty()) return;
    // The user's work: an edit of the file, or, where it moves, now and then a new file at the
    // name it moves into, in that spelling or another.
    enum Work { Edit, NewFile, NewFileInOtherCase };
    Work work = Edit;
    if (!to.empty() && shape_pick(2) == 0) work = shape_pick(2) == 0 ? NewFile : NewFileInOtherCase;
    const std::string path = work == Edit ? file : work == NewFile ? to : in_other_case(to);
    if (path.empty()) return;
    const std::string here = current_;
    if (other.empty()) {
      other = names[shape_pick(names.size())];
      make_branch(other);
    } else {
      switch_to(other);
    }
    if (!going()) return;
    // Where the move goes is free on that side too.
    if (!to.empty() && !can_make(to)) return;
    switch (theirs) {
      case StagedMove:
        if (!stage_the_move(file, to)) return;
        break;
      case DiskMove:
        note("move on disk " + file + " -> " + to);
        rename_both(file, to);
        break;
      case Deletion: remove(file); break;
      case CaseRename:
        if (!rename_in_case(file, present())) return;
        break;
      case Folder:
        note("swap file for folder " + file);
        for (const fs::path &root : roots()) fs::remove(root / fs::u8path(file));
        put(file + "/inner.txt", shape_lines(2));
        swapped_ = true;
        break;
    }
    if (!commit_both("the other side of the user's work") || !going()) return;
    switch_to(here);
    if (!going()) return;
    if (shape_pick(2) == 0) {
      const std::string elsewhere = writable(shape_path());
      if (!elsewhere.empty() && elsewhere != file && lower(elsewhere) != lower(to)) {
        note("write " + elsewhere);
        put(elsewhere, shape_lines(3));
        if (!commit_both("this side's own") || !going()) return;
      }
    }
    if (work == Edit) {
      note("edit before a merge takes it away " + path);
      const auto bytes = file_bytes(git_.root() / fs::u8path(path));
      put(path, std::string(bytes.begin(), bytes.end()) + "the user's edit at step " + std::to_string(log_.size()) + "\n");
    } else {
      if (!can_make(path)) return;
      note("write a file of the user's where a merge moves one " + path);
      put(path, shape_lines(2));
    }
    const bool ask_git = work != NewFileInOtherCase;
    const std::string kind = theirs == StagedMove ? "moved with the move call" : theirs == DiskMove ? "moved on disk"
                             : theirs == Deletion ? "deleted" : theirs == CaseRename ? "renamed in case" : "made a folder";
    // Both refuse, name the path and change nothing.
    const auto refused_for_the_work = [&](const std::string &what, std::uint32_t rc, const Calls &refused,
                                          const std::string &expected, const Tree &before) {
      if (rc == 0) return fail(what + " over the user's work at " + path + " went ahead" + refused.last_logs()), false;
      if (refused.first_error() != expected) return fail(what + " refused with: " + refused.first_error()), false;
      if (expected == "Local modifications prevent synchronization" && !refused.named(path))
        return fail("the refused " + what + " did not name " + path), false;
      if (files_of(library_.root()) != before) return fail("the refused " + what + " changed the working tree"), false;
      return true;
    };
    Tree before = files_of(library_.root());
    note("merge " + other + " into " + current_ + " (refused)");
    keep_before_merge();
    {
      Calls refused;
      const std::uint32_t rc = library_.merge(refused, other);
      if (!refused_for_the_work("merge", rc, refused, "Local modifications prevent synchronization", before)) return;
      if (ask_git && !git_refuses_merge(other, git_tree())) return fail("git merged over the user's work at " + path);
    }
    compare_trees("a merge refused for the user's work where it moves a file");
    if (!going()) return;
    compare_status();
    if (!going()) return;
    ++counts["merges refused for the user's work where the other side's file was " + kind +
             (work == Edit ? "" : work == NewFile ? " (a new file in its new name)" : " (a new file in its new name in another case)")];
    switch (shape_pick(3)) {
      case 0: {
        note("abort (refused: no merge)");
        Calls refused;
        const std::uint32_t rc = library_.abort_merge(refused);
        if (!refused_for_the_work("abort", rc, refused, "No merge is in progress", before)) return;
        if (git_.run({"merge", "--abort"}).status == 0) return fail("git aborted a merge it never began");
        compare_trees("an abort with no merge");
        ++counts["aborts refused with no merge after a refused merge"];
        break;
      }
      case 1: {
        note("switch " + other + " (refused)");
        Calls refused;
        const std::uint32_t rc = library_.switch_branch(refused, other);
        if (!refused_for_the_work("switch", rc, refused, "Local modifications prevent synchronization", before)) return;
        if (ask_git && git_.run({"checkout", "-q", other}).status == 0)
          return fail("git switched over the user's work at " + path);
        compare_trees("a switch refused after a refused merge");
        ++counts["switches refused after a merge refused for the user's work"];
        break;
      }
      default: break;
    }
    if (!going()) return;
    compare_status();
    if (!going()) return;
    // The work out of the way: kept under a name of its own beside (the file there given back,
    // or the new file moved off) and that committed; or, for work git sees too, the work itself
    // committed, and the merge meets it.
    if (ask_git && shape_pick(3) == 0) {
      if (!settle() || !going()) return;
      ++counts["merges of the user's work committed after a refusal"];
      return merge_from(other);
    }
    const std::size_t slash = path.rfind('/');
    const std::string kept = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + "kept " +
                             path.substr(slash == std::string::npos ? 0 : slash + 1);
    const bool keep = can_make(kept);
    if (work == Edit) {
      if (keep) {
        note("keep the user's edit as " + kept);
        const auto bytes = file_bytes(git_.root() / fs::u8path(path));
        put(kept, std::string(bytes.begin(), bytes.end()));
      }
      note("reset " + path);
      Calls calls;
      if (calls.failed(library_.reset(calls, path))) return fail("reset failed: " + calls.first_error());
      if (git_.run({"checkout", "-q", "HEAD", "--", path}).status != 0) return fail("git checkout failed");
    } else if (keep) {
      note("move the user's file on disk " + path + " -> " + kept);
      rename_both(path, kept);
    } else {
      remove(path);
    }
    compare_trees("the user's work moved out of a merge's way");
    if (!going()) return;
    // What the user kept is committed before the merge, as the walk merges only a clean tree.
    if (!settle() || !going()) return;
    ++counts["merges made after the user's work was moved out of the way"];
    merge_from(other);
  }

  // The user's uncommitted work beside a merge that goes ahead: edits, changes of mode and
  // deletions of files the merge leaves alone, new files beside what it writes and in a folder
  // it deletes. The other branch is ahead of this one (made here, or an existing one that first
  // takes this one up by a merge), so that both merge cleanly. The merge's revision must hold
  // the merged files and none of the work, which stays in the working tree as it was and shows
  // in the status as before; then it is committed.
  void users_work_beside_a_merge() {
    if (branches_.size() < 2 || !settle()) return;
    const auto going = [&] { return !failed() && !stopped_; };
    const std::string here = current_;
    std::vector<std::string> names;
    for (const std::string &name : kBranches)
      if (std::find(branches_.begin(), branches_.end(), name) == branches_.end()) names.push_back(name);
    std::string other;
    if (!names.empty()) {
      other = names[shape_pick(names.size())];
      make_branch(other);
    } else {
      do other = branches_[shape_pick(branches_.size())];
      while (other == current_);
      switch_to(other);
      if (!going()) return;
      merge_from(here);
      if (!going() || git_.run({"merge-base", "--is-ancestor", here, "HEAD"}).status != 0 || !clean_in_git()) return;
    }
    if (!going()) return;
    // That side's changes: folders deleted, files edited, added, or moved with the move call.
    for (std::size_t n = 1 + shape_pick(3); n > 0 && going(); --n) {
      const std::vector<std::string> files = present();
      if (files.empty()) break;
      const std::string &file = files[shape_pick(files.size())];
      switch (shape_pick(4)) {
        case 0: {
          std::vector<std::string> holding;
          for (const std::string &dir : folders())
            if (std::any_of(files.begin(), files.end(), [&](const std::string &f) { return below(f, dir); }))
              holding.push_back(dir);
          if (!holding.empty()) remove(holding[shape_pick(holding.size())]);
          break;
        }
        case 1: {
          if (!fs::is_regular_file(fs::symlink_status(git_.root() / fs::u8path(file)))) break;
          const auto bytes = file_bytes(git_.root() / fs::u8path(file));
          note("edit " + file);
          put(file, std::string(bytes.begin(), bytes.end()) + "changed on " + other + "\n");
          break;
        }
        case 2: {
          const std::string path = writable(shape_path());
          if (path.empty()) break;
          note("write " + path);
          put(path, shape_lines(3));
          break;
        }
        default: {
          const std::string to = shape_path();
          if (tracked_.count(file) && to != file && !below(to, file) && can_make(to)) stage_the_move(file, to);
          break;
        }
      }
    }
    if (!going() || clean_in_git()) return;
    if (!commit_both("the other side beside the user's work") || !going()) return;
    switch_to(here);
    if (!going()) return;
    // What the merge writes or deletes, and the folders on the way there, lower-cased.
    std::set<std::string> written, on_the_way;
    for (const std::string &path : nul_entries(git_.run({"diff", "--name-only", "-z", "--no-renames", "HEAD", other, "--"}).out)) {
      if (path.empty()) continue;
      written.insert(lower(path));
      for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        on_the_way.insert(lower(path.substr(0, slash)));
    }
    const auto left_alone = [&](const std::string &path) {
      const std::string l = lower(path);
      if (written.count(l) || on_the_way.count(l)) return false;
      for (std::size_t slash = l.find('/'); slash != std::string::npos; slash = l.find('/', slash + 1))
        if (written.count(l.substr(0, slash))) return false;
      return true;
    };
    // Folders the two sides spell in other letter cases: the merge respells this side's folder,
    // and a new file of the user's in it goes along under the new spelling (one name whatever
    // its case, see the list at the top), where git keeps two folders. No new file goes there.
    const auto folder_spellings = [&](const std::string &revision) {
      std::map<std::string, std::set<std::string>> found;
      for (const std::string &file : nul_entries(git_.run({"ls-tree", "-r", "-z", "--name-only", revision}).out))
        for (std::size_t slash = file.find('/'); slash != std::string::npos; slash = file.find('/', slash + 1))
          found[lower(file.substr(0, slash))].insert(file.substr(0, slash));
      return found;
    };
    const auto spelled_here = folder_spellings("HEAD"), spelled_there = folder_spellings(other);
    const auto below_a_respelled_folder = [&](const std::string &path) {
      const std::string l = lower(path);
      for (std::size_t slash = l.find('/'); slash != std::string::npos; slash = l.find('/', slash + 1)) {
        const auto here = spelled_here.find(l.substr(0, slash)), there = spelled_there.find(l.substr(0, slash));
        if (here != spelled_here.end() && there != spelled_there.end() && here->second != there->second) return true;
      }
      return false;
    };
    // A folder of the user's own on the way to what the merge writes, spelled otherwise than the
    // merge spells it there: one name whatever its case, over which the merge refuses, naming it
    // (see the list at the top). No new file goes there.
    const auto in_a_folder_made_in_another_spelling = [&](const std::string &path) {
      for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        const auto there = spelled_there.find(lower(folder));
        if (on_the_way.count(lower(folder)) && there != spelled_there.end() && !there->second.count(folder) &&
            !spelled_here.count(lower(folder)))
          return true;
      }
      return false;
    };
    // The other side's folders without files, and the folders on the way to them: the library's
    // merge makes them, where git, which keeps no such folder, writes nothing there. A new file
    // of the user's in the name of one of them, in any case, or in a folder of the user's that
    // spells one otherwise, is one name whatever its case, over which the merge refuses, naming
    // it (see the list at the top). No new file goes there.
    std::map<std::string, std::string> made_empty;  // lower-cased, to the other side's spelling
    if (const auto found = empty_folders_.find(git_.revision(other)); found != empty_folders_.end())
      for (const std::string &folder : found->second) {
        made_empty[lower(folder)] = folder;
        for (std::size_t slash = folder.find('/'); slash != std::string::npos; slash = folder.find('/', slash + 1))
          made_empty[lower(folder.substr(0, slash))] = folder.substr(0, slash);
      }
    const auto meets_a_folder_made_empty = [&](const std::string &path) {
      if (made_empty.count(lower(path))) return true;
      for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const auto found = made_empty.find(lower(path.substr(0, slash)));
        if (found != made_empty.end() && found->second != path.substr(0, slash)) return true;
      }
      return false;
    };
    // Folders of this side the merge deletes: every file in them goes. Not one the other side
    // puts a file or a link in the name of, or in the name of a folder above it: that would take
    // the user's new file in the folder with it, so no merge goes ahead there (git refuses, or
    // stops at the folder against the file; the library refuses, naming the user's files).
    const std::vector<std::string> theirs = nul_entries(git_.run({"ls-tree", "-r", "-z", "--name-only", other}).out);
    const auto in_place_of_a_file = [&](const std::string &dir) {
      const std::string l = lower(dir) + "/";
      for (std::size_t slash = l.find('/'); slash != std::string::npos; slash = l.find('/', slash + 1))
        if (written.count(l.substr(0, slash))) return true;
      return false;
    };
    std::vector<std::string> deleted_folders;
    for (const std::string &dir : folders()) {
      if (!on_the_way.count(lower(dir)) || in_place_of_a_file(dir)) continue;
      if (std::none_of(theirs.begin(), theirs.end(), [&](const std::string &f) { return below(lower(f), lower(dir)); }))
        deleted_folders.push_back(dir);
    }
    std::set<std::string> work;  // the paths of the user's work
    for (std::size_t n = 1 + shape_pick(3); n > 0; --n) {
      std::vector<std::string> files;
      for (const std::string &file : tracked(present()))
        if (!work.count(file) && left_alone(file) && fs::is_regular_file(fs::symlink_status(git_.root() / fs::u8path(file))))
          files.push_back(file);
      const std::size_t what = shape_pick(5);
      if (what < 3 && !files.empty()) {
        const std::string &file = files[shape_pick(files.size())];
        work.insert(file);
        if (what == 0) {
          const auto bytes = file_bytes(git_.root() / fs::u8path(file));
          note("edit beside a merge " + file);
          put(file, std::string(bytes.begin(), bytes.end()) + "the user's edit at step " + std::to_string(log_.size()) + "\n");
        } else if (what == 1) {
          chmod(file);
        } else {
          remove(file);
        }
        continue;
      }
      std::string path;
      if (what == 3 && !deleted_folders.empty()) {
        path = deleted_folders[shape_pick(deleted_folders.size())] + "/" + kNames[shape_pick(kNames.size())];
        if (!can_make(path)) continue;
        ++counts["new files of the user's in a folder a merge deletes"];
      } else {
        path = shape_path();
        if (!left_alone(path) || !can_make(path)) continue;
      }
      if (below_a_respelled_folder(path) || in_a_folder_made_in_another_spelling(path) || meets_a_folder_made_empty(path))
        continue;
      note("write a file of the user's beside a merge " + path);
      put(path, shape_lines(2));
      work.insert(path);
    }
    if (work.empty()) return;
    const Tree users_tree = files_of(library_.root());
    note("merge " + other + " into " + current_ + " beside the user's work");
    keep_before_merge();
    Calls calls;
    if (calls.failed(library_.merge(calls, other)))
      return fail("merge beside the user's work failed: " + calls.first_error() + calls.last_logs());
    if (!calls.conflicts.empty()) return fail("merge beside the user's work stopped at " + calls.conflicts.front());
    if (!calls.committed) return fail("merge beside the user's work not committed");
    const GitMerged done = git_merge(other, GitMode::NoRenames, true);
    if (done.conflict) return fail("git's merge beside the user's work stopped");
    pair_commit(*calls.committed);
    last_merge_ = hex(hash_of(calls.committed->revision));
    compare_trees("a merge beside the user's work");
    if (!going()) return;
    // The work as the user left it.
    const Tree merged = files_of(library_.root());
    for (const std::string &path : work) {
      const auto was = users_tree.find(path);
      const auto now = merged.find(path);
      if ((was == users_tree.end()) != (now == merged.end()) || (was != users_tree.end() && was->second != now->second))
        return fail("the merge changed the user's work at " + path);
    }
    compare_committed(work);
    if (!going()) return;
    compare_status();
    if (!going()) return;
    ++counts["merges beside the user's work"];
    commit_both("the user's work after a merge");
  }

  std::size_t own_pick(std::mt19937 &stream, std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(stream);
  }
  // The library's revision that stands for git's commit `commit`; empty where none does.
  std::string revision_for(const std::string &commit) const {
    for (const auto &[revision, paired] : revisions_)
      if (paired == commit) return revision;
    return std::string();
  }
  // What a commit made to be taken back again changed, and the paths near it, lower-cased: the
  // changed paths, the folders on the way to them and every path below them.
  struct TakenBack {
    std::vector<std::string> edited, deleted, added;
    bool near(const std::string &path) const {
      const std::string l = lower(path);
      for (const auto *list : {&edited, &deleted, &added})
        for (const std::string &changed : *list) {
          const std::string c = lower(changed);
          if (l == c || below(l, c) || below(c, l)) return true;
        }
      return false;
    }
  };
  // A commit of its own that a revert or a reset takes back: one to three files edited (a line
  // added to text), deleted, or added (now and then in a new folder).
  std::optional<TakenBack> commit_to_take_back(std::mt19937 &stream, const std::string &what) {
    TakenBack made;
    for (std::size_t n = 1 + own_pick(stream, 3); n > 0; --n) {
      std::vector<std::string> files;
      for (const std::string &file : tracked(present()))
        if (!made.near(file) && fs::is_regular_file(fs::symlink_status(git_.root() / fs::u8path(file)))) files.push_back(file);
      const std::size_t kind = files.empty() ? 2 : own_pick(stream, 3);
      if (kind == 2) {
        const std::string folder = own_pick(stream, 3) == 0 ? "new " + std::to_string(log_.size())
                                                            : kFolders[own_pick(stream, kFolders.size())];
        const std::string &name = kNames[own_pick(stream, kNames.size())];
        const std::string path = folder.empty() ? name : folder + "/" + name;
        if (made.near(path) || !can_make(path)) continue;
        note("write " + path);
        put(path, "written at step " + std::to_string(log_.size()) + "\n");
        made.added.push_back(path);
        continue;
      }
      const std::string &file = files[own_pick(stream, files.size())];
      const auto bytes = file_bytes(git_.root() / fs::u8path(file));
      const std::string text(bytes.begin(), bytes.end());
      if (kind == 0 && !text.empty() && text.back() == '\n' && text.find('\0') == std::string::npos) {
        note("edit " + file);
        put(file, text + "changed at step " + std::to_string(log_.size()) + "\n");
        made.edited.push_back(file);
      } else {
        remove(file);
        made.deleted.push_back(file);
      }
    }
    if (clean_in_git() || !commit_both(what)) return std::nullopt;
    return made;
  }
  // The user's work left alone by what takes `made` back: edits of files it does not touch, and
  // new files (one now and then in a folder it empties, beside what it deletes).
  std::set<std::string> work_beside(std::mt19937 &stream, const TakenBack &made) {
    std::set<std::string> work;
    for (std::size_t n = 1 + own_pick(stream, 3); n > 0; --n) {
      std::vector<std::string> files;
      for (const std::string &file : tracked(present()))
        if (!work.count(file) && !made.near(file) && fs::is_regular_file(fs::symlink_status(git_.root() / fs::u8path(file))))
          files.push_back(file);
      const std::size_t what = own_pick(stream, 3);
      if (what == 0 && !files.empty()) {
        const std::string &file = files[own_pick(stream, files.size())];
        const auto bytes = file_bytes(git_.root() / fs::u8path(file));
        note("the user's edit of " + file);
        put(file, std::string(bytes.begin(), bytes.end()) + "the user's edit at step " + std::to_string(log_.size()) + "\n");
        work.insert(file);
        continue;
      }
      std::string path;
      if (what == 1 && !made.added.empty()) {
        const std::string &added = made.added[own_pick(stream, made.added.size())];
        const std::size_t slash = added.rfind('/');
        path = (slash == std::string::npos ? std::string() : added.substr(0, slash + 1)) + "the user's " +
               std::to_string(log_.size()) + ".txt";
      } else {
        const std::string &folder = kFolders[own_pick(stream, kFolders.size())];
        path = (folder.empty() ? std::string() : folder + "/") + "mine " + std::to_string(log_.size()) + ".txt";
      }
      if (work.count(path) || made.near(path) || !can_make(path)) continue;
      note("a new file of the user's " + path);
      put(path, "the user's new file\n");
      work.insert(path);
    }
    return work;
  }
  // Whether the files of `work` are as `before` held them.
  bool work_kept(const Tree &before, const std::set<std::string> &work, const std::string &after) {
    const Tree now = files_of(library_.root());
    for (const std::string &path : work) {
      const auto was = before.find(path), is = now.find(path);
      if ((was == before.end()) != (is == now.end()) || (was != before.end() && was->second != is->second))
        return fail(after + " changed the user's work at " + path), false;
    }
    return true;
  }
  // Where a revert or a reset refuses for the user's work at `path`: the library names it and
  // changes nothing, as git does.
  bool refused_for(Calls &refused, std::uint32_t rc, bool git_went_ahead, const std::string &path, const std::string &what) {
    if (rc != 1) return fail(what + " over the user's work at " + path + " went ahead"), false;
    if (refused.first_error() != "Local modifications prevent synchronization")
      return fail(what + " refused with: " + refused.first_error()), false;
    if (!refused.named(path)) return fail("the refused " + what + " did not name " + path), false;
    if (git_went_ahead) return fail("git's " + what + " over the user's work at " + path + " went ahead"), false;
    compare_trees("a refused " + what);
    if (!failed()) compare_status();
    return !failed();
  }

  // A revert of a commit over the user's uncommitted work. Made for it: a commit that edits,
  // deletes and adds files; then one of: the user's edit of a file the revert changes, or a new
  // file where it brings one back (both refuse, naming it; the work is taken away and the
  // revert made); the user's edits and new files beside it (it goes ahead, now and then without
  // committing, and its revision holds none of them); or a second commit that changes the
  // reverted line again, so that the revert stops at it with the user's work beside, then given
  // up or settled and committed (the commit holding the settled file, not the user's work).
  void revert_over_users_work() {
    const auto going = [&] { return !failed() && !stopped_; };
    std::mt19937 &stream = revert_work_random_;
    if (!settle() || !going()) return;
    std::size_t kind = own_pick(stream, 4);
    const std::optional<TakenBack> made = commit_to_take_back(stream, "to be reverted");
    if (!made || !going()) return;
    const std::string reverted = git_.revision("HEAD");
    const std::string revision = revision_for(reverted);
    if (revision.empty()) return;
    std::string conflicted;
    if (kind == 3 && !made->edited.empty()) {
      conflicted = made->edited[own_pick(stream, made->edited.size())];
      const auto bytes = file_bytes(git_.root() / fs::u8path(conflicted));
      std::string text(bytes.begin(), bytes.end());
      text.erase(text.rfind('\n', text.size() - 2) + 1);
      note("change again " + conflicted);
      put(conflicted, text + "changed again at step " + std::to_string(log_.size()) + "\n");
      if (!commit_both("the reverted line changed again") || !going()) return;
    } else if (kind == 3) {
      kind = 2;
    }
    if (kind == 1 && made->deleted.empty()) kind = 2;
    if (kind == 0 && made->edited.empty() && made->added.empty()) kind = 2;
    std::string refused_at;
    std::string refused_bytes;  // what the revision holds there; empty for a new file
    std::set<std::string> work;
    if (kind == 0) {
      std::vector<std::string> changed = made->edited;
      changed.insert(changed.end(), made->added.begin(), made->added.end());
      refused_at = changed[own_pick(stream, changed.size())];
      refused_bytes = git_.run({"cat-file", "blob", "HEAD:" + refused_at}).out;
      note("the user's edit of " + refused_at + ", which the revert changes");
      put(refused_at, refused_bytes + "the user's edit at step " + std::to_string(log_.size()) + "\n");
    } else if (kind == 1) {
      refused_at = made->deleted[own_pick(stream, made->deleted.size())];
      if (!can_make(refused_at)) return;
      note("a new file of the user's " + refused_at + ", which the revert brings back");
      put(refused_at, "the user's new file at step " + std::to_string(log_.size()) + "\n");
    } else {
      work = work_beside(stream, *made);
    }
    const std::string shown = reverted.substr(0, 10);
    if (!refused_at.empty()) {
      note("revert " + shown + " (refused)");
      Calls refused;
      const std::uint32_t rc = library_.revert(refused, revision);
      git_.run({"update-index", "-q", "--refresh"});
      const bool git_went_ahead = git_.run({"revert", "--no-edit", reverted}).status == 0;
      git_.run({"revert", "--quit"});
      if (!refused_for(refused, rc, git_went_ahead, refused_at, "revert")) return;
      ++counts[kind == 0 ? "reverts refused for the user's edit" : "reverts refused for the user's new file"];
      note("take the user's work away from " + refused_at);
      if (refused_bytes.empty()) {
        for (const fs::path &root : roots()) fs::remove(root / fs::u8path(refused_at));
      } else {
        put(refused_at, refused_bytes);
      }
    }
    const bool no_commit = conflicted.empty() && own_pick(stream, 3) == 0;
    note("revert " + shown + (no_commit ? " without committing" : "") + (work.empty() ? "" : " beside the user's work"));
    const Tree before = files_of(library_.root());
    const bool twice = names_in_two_cases(read_tree(library_.root()));
    Calls calls;
    if (calls.failed(library_.revert(calls, revision, no_commit)))
      return fail("revert beside the user's work failed: " + calls.first_error() + calls.last_logs());
    if (spelled_twice_by(twice, "the revert beside the user's work")) return;
    git_.run({"update-index", "-q", "--refresh"});
    std::vector<std::string> git_revert = {"revert", "--no-edit"};
    if (no_commit) git_revert.push_back("--no-commit");
    git_revert.push_back(reverted);
    const bool git_conflict = git_.run(git_revert).status != 0;
    drop_empty_git_folders();
    const bool conflict = !calls.conflicts.empty();
    if (conflict != git_conflict)
      return fail(std::string("revert verdict differs: ") + (conflict ? "conflict here" : "clean here"));
    if (conflict != !conflicted.empty())
      return fail("the revert " + std::string(conflict ? "stopped at " + calls.conflicts.front() : "did not stop at " + conflicted));
    if (!work_kept(before, work, "the revert")) return;
    if (conflict) {
      if (calls.committed) return fail("a revert with conflicts was committed");
      if (own_pick(stream, 2) == 0) {
        note("abort the revert beside the user's work");
        Calls aborted;
        if (aborted.failed(library_.abort_revert(aborted))) return fail("revert abort failed: " + aborted.first_error());
        if (git_.run({"revert", "--abort"}).status != 0) return fail("git revert --abort failed");
        compare_trees("a revert aborted beside the user's work");
        if (!going() || !work_kept(before, work, "the revert's abort")) return;
        compare_status();
        ++counts["reverts with conflicts aborted beside the user's work"];
        // A revert that stops at its conflict has no work of the user's beside it: the tree is
        // clean again after the abort unless earlier steps left some.
        if (going() && !clean_in_git()) commit_both("the user's work after a revert");
        return;
      }
      note("settle " + conflicted);
      put(conflicted, "settled at step " + std::to_string(log_.size()) + "\n");
      Calls resolved;
      if (resolved.failed(library_.resolve_revert(resolved, {library_.at(conflicted)})))
        return fail("revert resolve failed: " + resolved.first_error());
      if (git_.run({"add", "--", conflicted}).status != 0) return fail("git add failed");
    }
    if (conflict || no_commit) {
      if (!conflict && calls.committed) return fail("a revert without committing was committed");
      // The side files of a settled conflict stay until its commit.
      if (!conflict) compare_trees("a revert without committing");
      if (!going()) return;
      compare_status();
      if (!going()) return;
      note("commit the revert");
      Calls committed;
      if (committed.failed(library_.commit(committed, "the revert")) || !committed.committed)
        return fail("commit of the revert failed: " + committed.first_error());
      if (git_.run({"commit", "-q", "-m", "the revert (step " + std::to_string(log_.size()) + ")"}).status != 0)
        return fail("git's commit of the revert failed");
      pair_commit(*committed.committed);
    } else {
      if (!calls.committed) return fail("revert beside the user's work not committed");
      pair_commit(*calls.committed);
    }
    last_merge_.reset();
    compare_trees("a revert beside the user's work");
    if (!going() || !work_kept(before, work, "the revert's commit")) return;
    compare_committed(work);
    if (!going()) return;
    compare_status();
    if (!going()) return;
    ++counts[conflict    ? "reverts with conflicts settled beside the user's work"
             : no_commit ? "reverts without committing beside the user's work"
                         : "reverts beside the user's work"];
    if (!clean_in_git()) commit_both("the user's work after a revert");
  }

  // A reset of the current branch to the revision before a commit of its own, over the user's
  // work: new files beside what it writes and deletes (in a folder it empties too) and edits of
  // files it leaves alone, which it keeps as `git reset --keep` does; or the user's edit of a
  // file it writes, or a new file where it brings one back, where both refuse, naming it (the
  // work is then taken away and the reset made).
  void reset_over_users_work() {
    const auto going = [&] { return !failed() && !stopped_; };
    std::mt19937 &stream = reset_work_random_;
    if (!settle() || !going()) return;
    const std::optional<TakenBack> made = commit_to_take_back(stream, "to be reset away");
    if (!made || !going()) return;
    const std::string parent = git_.revision("HEAD^");
    const std::string revision = revision_for(parent);
    if (revision.empty()) return;
    std::string refused_at, refused_bytes;
    if (own_pick(stream, 4) == 0) {
      std::vector<std::string> changed = made->edited;
      changed.insert(changed.end(), made->added.begin(), made->added.end());
      if (!made->deleted.empty() && (changed.empty() || own_pick(stream, 2) == 0)) {
        refused_at = made->deleted[own_pick(stream, made->deleted.size())];
        if (!can_make(refused_at)) return;
        note("a new file of the user's " + refused_at + ", which the reset brings back");
        put(refused_at, "the user's new file at step " + std::to_string(log_.size()) + "\n");
      } else if (!changed.empty()) {
        refused_at = changed[own_pick(stream, changed.size())];
        refused_bytes = git_.run({"cat-file", "blob", "HEAD:" + refused_at}).out;
        note("the user's edit of " + refused_at + ", which the reset writes");
        put(refused_at, refused_bytes + "the user's edit at step " + std::to_string(log_.size()) + "\n");
      }
    }
    const std::string shown = parent.substr(0, 10);
    if (!refused_at.empty()) {
      note("reset the branch to " + shown + " (refused)");
      Calls refused;
      const std::uint32_t rc = library_.branch_reset(refused, revision);
      git_.run({"update-index", "-q", "--refresh"});
      const bool git_went_ahead = git_.run({"reset", "-q", "--keep", parent}).status == 0;
      if (!refused_for(refused, rc, git_went_ahead, refused_at, "branch reset")) return;
      ++counts[refused_bytes.empty() ? "branch resets refused for the user's new file" : "branch resets refused for the user's edit"];
      note("take the user's work away from " + refused_at);
      if (refused_bytes.empty()) {
        for (const fs::path &root : roots()) fs::remove(root / fs::u8path(refused_at));
      } else {
        put(refused_at, refused_bytes);
      }
    }
    const std::set<std::string> work = work_beside(stream, *made);
    const Tree before = files_of(library_.root());
    note("reset the branch to " + shown + (work.empty() ? "" : " beside the user's work"));
    Calls calls;
    if (calls.failed(library_.branch_reset(calls, revision)))
      return fail("branch reset failed: " + calls.first_error() + calls.last_logs());
    git_.run({"update-index", "-q", "--refresh"});
    if (git_.run({"reset", "-q", "--keep", parent}).status != 0) return fail("git reset --keep failed");
    drop_empty_git_folders();
    last_merge_.reset();
    track();
    compare_trees("a branch reset beside the user's work");
    if (!going() || !work_kept(before, work, "the branch reset")) return;
    compare_committed(work);
    if (!going()) return;
    compare_status();
    if (!going()) return;
    ++counts[work.empty() ? "branch resets" : "branch resets beside the user's work"];
  }

  // Files written in both trees below `top`, taken through the walk's operations: committed, a
  // new branch that edits the first and edits or deletes some of them, a switch back over them,
  // edits here (some of the same files where `both` allows it), a merge, and then `top` deleted
  // on both branches, so that the rest of the walk does not meet them.
  void through_branches(std::mt19937 &stream, const std::string &top, const std::vector<std::string> &files,
                        const std::vector<std::string> &both, std::size_t changes, const std::string &what) {
    const auto going = [&] { return !failed() && !stopped_; };
    if (!commit_both(what) || !going()) return;
    const std::string here = current_;
    std::vector<std::string> names;
    for (const std::string &name : kBranches)
      if (std::find(branches_.begin(), branches_.end(), name) == branches_.end()) names.push_back(name);
    std::string other;
    if (!names.empty()) {
      other = names[own_pick(stream, names.size())];
      make_branch(other);
      if (!going()) return;
      // The first file always changes there, so that the switch back writes it.
      std::set<std::string> edited_there = {files.front()};
      const auto first = file_bytes(git_.root() / fs::u8path(files.front()));
      note("edit " + files.front());
      put(files.front(), std::string(first.begin(), first.end()) + "changed on " + other + "\n");
      for (std::size_t n = changes; n > 0; --n) {
        const std::string &file = files[own_pick(stream, files.size())];
        if (edited_there.count(file) || !fs::exists(git_.root() / fs::u8path(file))) continue;
        if (own_pick(stream, 4) == 0) {
          remove(file);
          continue;
        }
        const auto bytes = file_bytes(git_.root() / fs::u8path(file));
        note("edit " + file);
        put(file, std::string(bytes.begin(), bytes.end()) + "changed on " + other + "\n");
        edited_there.insert(file);
      }
      if (!clean_in_git() && (!commit_both(what + " changed on " + other) || !going())) return;
      switch_to(here);
      if (!going()) return;
      for (std::size_t n = changes; n > 0; --n) {
        const bool same = !both.empty() && own_pick(stream, 2) == 0;
        const std::string &file = same ? both[own_pick(stream, both.size())] : files[own_pick(stream, files.size())];
        if (!fs::exists(git_.root() / fs::u8path(file)) || (!same && edited_there.count(file) &&
                                                            std::find(both.begin(), both.end(), file) == both.end()))
          continue;
        const auto bytes = file_bytes(git_.root() / fs::u8path(file));
        note("edit " + file);
        put(file, std::string(bytes.begin(), bytes.end()) + "changed on " + here + "\n");
      }
      if (!clean_in_git() && (!commit_both(what + " changed on " + here) || !going())) return;
      merge_from(other);
      if (!going() || !settle() || !going()) return;
    }
    remove(top);
    if (!commit_both(what + " taken away") || !going() || other.empty()) return;
    switch_to(other);
    if (!going()) return;
    remove(top);
    if (!commit_both(what + " taken away on " + other) || !going()) return;
    switch_to(here);
  }

  // Paths near the longest a path can be: a file whose whole path, from the root of the longer
  // of the two working copies, is 4,095 bytes or a few less, 20 to 60 folders deep with names of
  // 200 to 255 bytes among them, and beside it files a little higher up (which have room for
  // the side files of a conflict, and are the ones both branches edit).
  void deep_paths_step() {
    std::mt19937 &stream = deep_random_;
    if (!settle() || failed() || stopped_) return;
    const std::size_t root = std::max(library_.root().string().size(), git_.root().string().size()) + 1;
    const std::size_t depth = 20 + own_pick(stream, 41);
    const std::string top = "deep " + std::to_string(log_.size());
    const std::string name = kNames[own_pick(stream, kNames.size())];
    const std::size_t longest = 4095 - own_pick(stream, 4);
    // The folders: a few long names, the rest alike in length, so that the path comes out at
    // `longest` bytes.
    std::vector<std::string> folders = {top};
    std::size_t used = root + top.size() + 1 + name.size();
    const std::size_t longs = 1 + own_pick(stream, 4);
    for (std::size_t n = 0; n < longs && folders.size() < depth; ++n) {
      folders.push_back(std::string(200 + own_pick(stream, 56), static_cast<char>('a' + own_pick(stream, 26))));
      used += folders.back().size() + 1;
    }
    if (used + (depth - folders.size()) * 2 > longest) return;
    const std::size_t left = depth - folders.size();
    const std::size_t room = longest - used;  // for `left` names, each with its slash
    for (std::size_t n = 0; n < left; ++n) {
      const std::size_t length = room / left - 1 + (n < room % left ? 1 : 0);
      if (length == 0 || length > 255) return;
      folders.push_back(std::string(length - 1, 'd') + static_cast<char>('a' + n % 26));
    }
    std::string folder;
    for (const std::string &part : folders) folder += (folder.empty() ? "" : "/") + part;
    const std::string deepest = folder + "/" + name;
    if (root + deepest.size() != longest || !can_make(deepest)) return;
    // Beside it, higher up by one folder and more: room for a side file's ending.
    std::vector<std::string> files = {deepest}, both;
    for (std::size_t n = 1 + own_pick(stream, 2); n > 0; --n) {
      const std::string up = folder.substr(0, folder.rfind('/'));
      const std::string path = up + "/" + kNames[own_pick(stream, kNames.size())];
      // None is written before all are picked, so `can_make` cannot see the one picked before:
      // two names of one folder that differ only in case ("Data.bin", "data.bin") would be one
      // name twice here, which the walk never makes on one branch.
      if (std::any_of(files.begin(), files.end(), [&](const std::string &f) { return lower(f) == lower(path); }) ||
          !can_make(path))
        continue;
      files.push_back(path);
      both.push_back(path);
    }
    for (const std::string &path : files) {
      note("write a file " + std::to_string(root + path.size()) + " bytes from the root, " +
           std::to_string(std::count(path.begin(), path.end(), '/')) + " folders deep: " + path.substr(0, 40) + "...");
      put(path, shape_lines(2));
    }
    ++counts["files near the longest path"];
    through_branches(stream, top, files, both, 1 + own_pick(stream, 3), "deep paths");
    if (!failed() && !stopped_) ++counts["deep paths taken through branches"];
  }

  // A folder of a few hundred files, taken through the walk's operations.
  void crowded_folder_step() {
    std::mt19937 &stream = crowded_random_;
    if (!settle() || failed() || stopped_) return;
    const std::string top = "many " + std::to_string(log_.size());
    if (!can_make(top + "/x")) return;
    const std::size_t count = 200 + own_pick(stream, 201);
    std::vector<std::string> files;
    for (std::size_t n = 0; n < count; ++n) files.push_back(top + "/file " + std::to_string(n) + ".txt");
    note("write " + std::to_string(count) + " files in " + top);
    for (const std::string &path : files) put(path, "file " + path + "\n" + shape_lines(1));
    counts["files in a crowded folder"] += static_cast<int>(count);
    through_branches(stream, top, files, files, count / 10, "a crowded folder");
    if (!failed() && !stopped_) ++counts["crowded folders taken through branches"];
  }

  // Symbolic links of the user's, which the library does not store as links: a link to a file
  // is read as that file, a link to a folder or to nothing is not there (a file or folder the
  // revision holds, replaced by one, is deleted). Git stores links, so git's tree is given, in
  // each link's place, what the library reads there: a copy of the file, or nothing. Made: a
  // link to a file beside it, a dangling link, a link to a folder, a file replaced by a link to
  // another file or by a dangling link, a folder replaced by a link to another folder; the
  // status, a commit, and now and then a link replaced by a file of its own (a link to the
  // folder it stood for then leads to that file, and is read as it); then the links replaced by
  // what they stand for and the trees compared.
  void links_step() {
    std::mt19937 &stream = links_random_;
    const auto going = [&] { return !failed() && !stopped_; };
    if (!settle() || !going()) return;
    const auto folder_of = [](const std::string &path) {
      const std::size_t slash = path.rfind('/');
      return slash == std::string::npos ? std::string() : path.substr(0, slash);
    };
    const auto name_of = [](const std::string &path) {
      const std::size_t slash = path.rfind('/');
      return slash == std::string::npos ? path : path.substr(slash + 1);
    };
    const auto regular = [&](const std::string &path) {
      return fs::is_regular_file(fs::symlink_status(git_.root() / fs::u8path(path)));
    };
    std::map<std::string, std::string> links;  // the library's links, by path: the file they lead to, or empty
    std::set<std::string> targets;  // the files they lead to
    std::map<std::string, std::string> folder_links;  // the links to folders, by path: the folder they lead to
    const auto make_link = [&](const std::string &path, const std::string &target, const std::string &leads_to) {
      fs::create_symlink(target, library_.root() / fs::u8path(path));
      links[path] = leads_to;
      if (!leads_to.empty()) targets.insert(leads_to);
    };
    // A copy of `file` in git's tree at `path`: its bytes and executable bit.
    const auto copy_in_git = [&](const std::string &file, const std::string &path) {
      const fs::path from = git_.root() / fs::u8path(file), to = git_.root() / fs::u8path(path);
      fs::create_directories(to.parent_path());
      fs::remove_all(to);
      fs::copy_file(from, to);
    };
    for (std::size_t n = 1 + own_pick(stream, 3); n > 0; --n) {
      std::vector<std::string> files;
      for (const std::string &file : tracked(present()))
        if (regular(file) && !links.count(file) && !targets.count(file)) files.push_back(file);
      if (files.empty()) break;
      const std::string &file = files[own_pick(stream, files.size())];
      const std::string folder = folder_of(file);
      const std::string beside = (folder.empty() ? "" : folder + "/") + "link " + std::to_string(log_.size()) + "-" + std::to_string(n);
      std::vector<std::string> neighbours;  // other files in that folder, none a link
      for (const std::string &other : files)
        if (other != file && folder_of(other) == folder) neighbours.push_back(other);
      std::vector<std::string> dirs;  // folders holding files, none of them holding `file`
      for (const std::string &dir : folders())
        if (!below(file, dir) && std::any_of(files.begin(), files.end(), [&](const std::string &f) { return below(f, dir); }))
          dirs.push_back(dir);
      switch (own_pick(stream, 6)) {
        case 0:
          if (!can_make(beside)) break;
          note("a link " + beside + " to " + file);
          make_link(beside, name_of(file), file);
          copy_in_git(file, beside);
          ++counts["links to files"];
          break;
        case 1:
          if (!can_make(beside)) break;
          note("a dangling link " + beside);
          make_link(beside, "nowhere " + std::to_string(log_.size()), "");
          ++counts["dangling links"];
          break;
        case 2: {
          if (dirs.empty() || !can_make(beside)) break;
          const std::string &dir = dirs[own_pick(stream, dirs.size())];
          note("a link " + beside + " to the folder " + dir);
          make_link(beside, fs::absolute(library_.root() / fs::u8path(dir)).string(), "");
          folder_links[beside] = dir;
          ++counts["links to folders"];
          break;
        }
        case 3: {
          if (neighbours.empty()) break;
          const std::string &other = neighbours[own_pick(stream, neighbours.size())];
          note("replace " + file + " by a link to " + other);
          fs::remove(library_.root() / fs::u8path(file));
          make_link(file, name_of(other), other);
          copy_in_git(other, file);
          ++counts["files replaced by links to files"];
          break;
        }
        case 4:
          note("replace " + file + " by a dangling link");
          fs::remove(library_.root() / fs::u8path(file));
          make_link(file, "nowhere " + std::to_string(log_.size()), "");
          fs::remove(git_.root() / fs::u8path(file));
          ++counts["files replaced by dangling links"];
          break;
        default: {
          if (dirs.size() < 2) break;
          const std::string &dir = dirs[own_pick(stream, dirs.size())];
          const std::string &to = dirs[own_pick(stream, dirs.size())];
          if (to == dir || below(to, dir) || below(dir, to)) break;
          if (std::any_of(links.begin(), links.end(), [&](const auto &link) {
                return below(link.first, dir) || below(link.second, dir) || below(link.first, to) || below(link.second, to);
              }))
            break;
          note("replace the folder " + dir + " by a link to the folder " + to);
          fs::remove_all(library_.root() / fs::u8path(dir));
          make_link(dir, fs::absolute(library_.root() / fs::u8path(to)).string(), "");
          folder_links[dir] = to;
          fs::remove_all(git_.root() / fs::u8path(dir));
          ++counts["folders replaced by links to folders"];
          break;
        }
      }
    }
    if (links.empty()) return;
    compare_status();
    // Links that stand for nothing leave nothing to commit.
    if (!going() || (!clean_in_git() && !commit_both("links")) || !going()) return;
    if (own_pick(stream, 2) == 0) {
      auto it = links.begin();
      std::advance(it, static_cast<long>(own_pick(stream, links.size())));
      const std::string path = it->first;
      note("replace the link " + path + " by a file");
      fs::remove(library_.root() / fs::u8path(path));
      fs::remove_all(git_.root() / fs::u8path(path));
      links.erase(it);
      folder_links.erase(path);
      put(path, "a file where a link was, at step " + std::to_string(log_.size()) + "\n");
      ++counts["links replaced by files"];
      // A link that led to the folder this link stood for leads to the file now, and is read
      // as that file.
      for (const auto &[link, folder] : folder_links) {
        if (folder != path || !links.count(link)) continue;
        note("  (the link " + link + " leads to the file " + path + " now)");
        copy_in_git(path, link);
        links[link] = path;
        targets.insert(path);
        ++counts["links to folders that lead to files now"];
      }
      compare_status();
      if (!going() || !commit_both("a link replaced by a file") || !going()) return;
    }
    // Each link given what it stands for: a copy of its file, or nothing.
    for (const auto &[path, leads_to] : links) {
      const fs::path at = library_.root() / fs::u8path(path);
      fs::remove(at);
      if (leads_to.empty()) continue;
      note("replace the link " + path + " by a copy of " + leads_to);
      fs::copy_file(library_.root() / fs::u8path(leads_to), at);
    }
    compare_trees("links replaced by what they stand for");
    if (going()) compare_status();
  }

  // Git checks the untracked files in the way of a merge twice: before it writes anything, for
  // the paths the merge of the trees settles at once, and again for each path it settles one by
  // one (a file against a folder, a conflict), as it writes them. Refused there, it gives the
  // merge up with the files it wrote for the paths before it still in the working tree, new
  // files of the other side it never staged: untracked leftovers of a merge refused as a whole,
  // which the library never writes. Where a path it settles is in the way of a folder this side
  // holds there (a file of the other side's against a deletion here), git writes the other
  // side's version beside it as "P~OTHER" instead; where this side's file stands in the way of
  // a folder the other side holds there, it writes a copy of this side's file beside it as
  // "P~HEAD", the file itself left in place. Exactly those are taken away again: each new since
  // the merge began, untracked, with the other side's bytes and mode at its own path or, for
  // "P~OTHER", at P, or, for "P~HEAD", this side's at P, which still stands there as it was;
  // anything else git changed stays for the comparison to find.
  void drop_files_a_refused_git_merge_left(const std::string &other, const Tree &before) {
    const Tree now = files_of(git_.root());
    const auto staged = nul_entries(git_.run({"ls-files", "-z"}).out);
    const std::set<std::string> tracked(staged.begin(), staged.end());
    const auto version = [&](const std::string &revision, const std::string &path) { return file_version(revision, path); };
    const auto theirs = [&](const std::string &path) { return version(other, path); };
    const std::string beside = "~" + other;
    const std::string mine_beside = "~HEAD";
    std::vector<std::pair<std::string, bool>> left;  // and whether it is a copy of this side's file
    for (const auto &[path, what] : now) {
      const auto found = before.find(path);
      if (found != before.end() && found->second != "d") continue;
      if (tracked.count(path)) return;
      const bool own = theirs(path) == what;
      const bool theirs_beside = path.size() > beside.size() && path.ends_with(beside) &&
                                 theirs(path.substr(0, path.size() - beside.size())) == what;
      const auto mine_kept = [&] {
        if (path.size() <= mine_beside.size() || !path.ends_with(mine_beside)) return false;
        const std::string stem = path.substr(0, path.size() - mine_beside.size());
        const auto stands = now.find(stem), stood = before.find(stem);
        return version("HEAD", stem) == what && stands != now.end() && stands->second == what &&
               stood != before.end() && stood->second == what &&
               git_.run({"cat-file", "-t", other + ":" + stem}).out == "tree\n";
      };
      const bool mine_copy = !own && !theirs_beside && mine_kept();
      if (!own && !theirs_beside && !mine_copy) return;
      left.emplace_back(path, mine_copy);
    }
    for (const auto &[path, mine_copy] : left) {
      note("  (git's refused merge left " + path + ")");
      if (mine_copy) ++counts["copies of this side's files a refused git merge left beside them"];
      fs::path at = git_.root() / fs::u8path(path);
      fs::remove(at);
      for (at = at.parent_path(); at != git_.root() && fs::is_empty(at) &&
                                  !before.count(at.lexically_relative(git_.root()).generic_string());
           at = at.parent_path())
        fs::remove(at);
      ++counts["files a refused git merge left"];
    }
  }

  // A symbolic link of the user's where the switch to `name` writes a file or makes a folder:
  // both refuse, naming it and changing nothing; the user removes it and switches. A link to a
  // file where a file goes is the user's file in the way; where a folder goes, a link among the
  // folders of the paths the switch writes, which is never followed.
  bool link_in_the_way(const std::string &name) {
    const Tree tree = git_tree();
    std::set<std::string> spelled;  // every entry here, lower-cased
    for (const auto &[entry, what] : tree) spelled.insert(lower(entry));
    const auto folder_of = [](const std::string &path) {
      const std::size_t slash = path.rfind('/');
      return slash == std::string::npos ? std::string() : path.substr(0, slash);
    };
    const auto free_here = [&](const std::string &path) {
      if (path.empty() || spelled.count(lower(path))) return false;
      const std::string folder = folder_of(path);
      if (!folder.empty() && (!tree.count(folder) || tree.at(folder) != "d" ||
                              !fs::is_directory(fs::symlink_status(library_.root() / fs::u8path(folder)))))
        return false;
      std::error_code error;
      return !fs::exists(fs::symlink_status(library_.root() / fs::u8path(path), error));
    };
    std::set<std::string> files, dirs;  // of the target, at paths nothing here takes
    for (const std::string &entry : nul_entries(git_.run({"ls-tree", "-r", "-z", "--name-only", name}).out)) {
      if (free_here(entry)) files.insert(entry);
      for (std::size_t slash = entry.find('/'); slash != std::string::npos; slash = entry.find('/', slash + 1))
        if (free_here(entry.substr(0, slash))) dirs.insert(entry.substr(0, slash));
    }
    if (files.empty() && dirs.empty()) return true;
    const bool folder_place = !dirs.empty() && (files.empty() || pick(2) == 0);
    const std::vector<std::string> candidates(folder_place ? dirs.begin() : files.begin(),
                                              folder_place ? dirs.end() : files.end());
    const std::string path = candidates[pick(candidates.size())];
    const std::string folder = folder_of(path);
    const std::string theirs = folder_place ? std::string() : git_.run({"cat-file", "blob", name + ":" + path}).out;
    // A link to a file the switch leaves alone, with other bytes than the switch writes at the
    // link's place. A link to a file the switch moves there would look, followed, like that
    // file already moved: the library takes it for the file and moves the file over it.
    std::vector<std::string> targets;
    for (const std::string &file : present()) {
      if (folder_of(file) != folder) continue;
      if (folder_place) {
        targets.push_back(file);
        continue;
      }
      const auto bytes = file_bytes(git_.root() / fs::u8path(file));
      if (std::string(bytes.begin(), bytes.end()) != theirs &&
          git_.run({"diff", "--quiet", "HEAD", name, "--", file}).status == 0)
        targets.push_back(file);
    }
    if (folder_place) {
      for (const std::string &dir : folders())
        if (folder_of(dir) == folder) targets.push_back(dir);
    }
    if (targets.empty()) return true;
    const std::string target = targets[pick(targets.size())].substr(folder.empty() ? 0 : folder.size() + 1);
    note("link " + path + " -> " + target);
    for (const fs::path &root : roots()) fs::create_symlink(fs::u8path(target), root / fs::u8path(path));
    note("switch " + name + " (refused)");
    Calls refused;
    if (library_.switch_branch(refused, name) != 1) return fail("switch over the link in the way was not refused"), false;
    const std::string error = refused.first_error();
    if (folder_place) {
      if (error.rfind("invalid path: " + path + "/", 0) != 0) return fail("switch refused with: " + error), false;
    } else {
      if (error != "Local modifications prevent synchronization") return fail("switch refused with: " + error), false;
      if (!refused.named(path)) return fail("the refused switch did not name " + path), false;
    }
    if (git_.run({"checkout", "-q", name}).status == 0) return fail("git switched over the link in the way"), false;
    compare_trees("a switch refused for a link");
    if (failed()) return false;
    note("remove the link " + path);
    for (const fs::path &root : roots()) fs::remove(root / fs::u8path(path));
    ++counts[folder_place ? "switches refused for a link where a folder goes" : "switches refused for a link in the way"];
    return true;
  }

  bool clean_in_git() { return git_status(git_).empty(); }

  void one_step() {
    drop_empty_twin();
    if (tree_shapes_ && std::uniform_int_distribution<int>(0, 19)(shapes_random_) == 0) return shape_step();
    if (tree_shapes_ && std::uniform_int_distribution<int>(0, 24)(more_shapes_random_) == 0) return more_shapes_step();
    if (tree_shapes_ && std::uniform_int_distribution<int>(0, 29)(users_work_random_) == 0) return users_work_where_a_merge_moves();
    if (tree_shapes_ && std::uniform_int_distribution<int>(0, 29)(beside_random_) == 0) return users_work_beside_a_merge();
    if (tree_shapes_ && std::uniform_int_distribution<int>(0, 29)(revert_work_random_) == 0) return revert_over_users_work();
    if (tree_shapes_ && std::uniform_int_distribution<int>(0, 29)(reset_work_random_) == 0) return reset_over_users_work();
    if (tree_shapes_ && std::uniform_int_distribution<int>(0, 59)(deep_random_) == 0) return deep_paths_step();
    if (tree_shapes_ && std::uniform_int_distribution<int>(0, 99)(crowded_random_) == 0) return crowded_folder_step();
    if (tree_shapes_ && std::uniform_int_distribution<int>(0, 29)(links_random_) == 0) return links_step();
    if (tree_shapes_ && std::uniform_int_distribution<int>(0, 39)(forced_random_) == 0) return forced_switch_step();
    if (tree_shapes_ && std::uniform_int_distribution<int>(0, 39)(refusal_random_) == 0) return after_a_refusal_step();
    if (tree_shapes_ && std::uniform_int_distribution<int>(0, 39)(case_mode_random_) == 0) return case_and_mode_step();
    if (std::uniform_int_distribution<int>(0, 24)(case_sides_random_) == 0) return case_sides_step();
    if (std::uniform_int_distribution<int>(0, 29)(case_kinds_random_) == 0) return case_kinds_step();
    if (std::uniform_int_distribution<int>(0, 29)(moved_away_random_) == 0) return moved_away_step();
    if (tree_shapes_ && std::uniform_int_distribution<int>(0, 39)(made_anew_random_) == 0) return made_anew_step();
    if (std::uniform_int_distribution<int>(0, 9)(replaced_in_case_random_) == 0) return replaced_in_case_step();
    if (std::uniform_int_distribution<int>(0, 11)(moved_into_random_) == 0) return moved_into_step();
    if (std::uniform_int_distribution<int>(0, 11)(folder_left_random_) == 0) return folder_left_step();
    if (std::uniform_int_distribution<int>(0, 19)(into_own_file_random_) == 0) return into_own_file_step();
    if (take_sides_ && std::uniform_int_distribution<int>(0, 19)(held_back_random_) == 0) return held_back_step();
    if (two_modes_ && std::uniform_int_distribution<int>(0, 29)(two_modes_random_) == 0) return two_modes_step();
    if (respelled_anew_ && std::uniform_int_distribution<int>(0, 11)(respelled_anew_random_) == 0)
      return respelled_anew_step();
    const std::vector<std::string> files = present();
    const std::size_t roll = pick(100);
    if (roll < 12) return write_text(some_path());
    if (roll < 15) return write_binary(some_path());
    if (roll < 17) return write_empty(some_path());
    if (roll < 19) return write_unterminated(some_path());
    if (files.empty()) return write_text(some_path());
    if (roll < 29) return edit_text(files[pick(files.size())]);
    if (roll < 33) return remove(files[pick(files.size())]);
    if (roll < 35) {
      const std::vector<std::string> dirs = folders();
      if (!dirs.empty()) return remove(dirs[pick(dirs.size())]);
      return;
    }
    if (roll < 38) return disk_move(files);
    if (roll < 42) return staged_move(files);
    if (roll < 45) return case_rename(files);
    if (roll < 47) return swap_kind(files);
    if (roll < 51) return chmod(files[pick(files.size())]);
    if (roll < 56) return compare_status();
    if (roll < 67) return commit_step();
    if (roll < 72) return reset_step(pick(3) == 0);
    if (roll < 75) return branch_step();
    if (roll < 83) return switch_step();
    if (roll < 97) return merge_step();
    return revert_step();
  }

  // ---- comparisons ----
  void compare_trees(const std::string &after) {
    const Tree ours = files_of(library_.root());
    const Tree theirs = files_of(git_.root());
    counts["files compared in working trees"] += static_cast<int>(ours.size());
    if (ours != theirs) fail("working trees differ after " + after + ":\n" + describe_difference(ours, theirs));
  }
  void compare_status() {
    // A file swapped for a folder that holds what was never committed is a shape of its own.
    if (swapped_ && !tree_shapes_) return;
    note("status");
    Calls calls;
    if (calls.failed(library_.scan(calls))) return fail("status failed: " + calls.first_error());
    std::set<std::string> ours = calls.changed();
    // A folder moved is one move here: its files, as git sees them, were deleted and added;
    // those of its files that came into it by moves of their own were not where it came from.
    // An edit of a file in the moved folder is listed here at its new path; to git that path is
    // an addition whatever its bytes. A folder moved twice (staged, then renamed in case on
    // disk) came from where the first move found it; an edit of a staged file in a folder the
    // user renamed in case on disk is listed under the spelling the staged state gives it.
    const auto committed = git_committed_modes(git_, "HEAD");
    for (const auto &[from, to] : calls.moved_folders) {
      for (const std::string &path : present()) {
        if (!below(path, to)) continue;
        ours.erase("K " + path);
        if (lower(from) == lower(to)) ours.erase("K " + from + path.substr(to.size()));
        ours.insert("A " + path);
        const std::string earlier = calls.before_folder_moves(from + path.substr(to.size()));
        if (committed.count(earlier)) ours.insert("D " + earlier);
      }
      // A file moved with the move call into a folder that only the staged state holds, and
      // renamed in case on disk since, is listed at the staged spelling beside the folder's
      // rename: the staged changes name the staged state's paths, the scan the disk's. To git
      // the file is added where the disk has it.
      if (lower(from) != lower(to)) continue;
      for (const auto &[moved_from, moved_to] : calls.file_moves) {
        if (!below(moved_to, from) || !ours.erase("A " + moved_to)) continue;
        ours.insert("A " + to + moved_to.substr(from.size()));
      }
    }
    // A path deleted by a move and added again, by a new file at a moved folder's old place,
    // is to git the committed file, changed or not.
    for (const auto &[path, mode] : committed) {
      if (!ours.count("A " + path) || !ours.count("D " + path)) continue;
      ours.erase("A " + path);
      ours.erase("D " + path);
      const fs::path at = git_.root() / fs::u8path(path);
      const bool executable = (fs::status(at).permissions() & fs::perms::owner_exec) != fs::perms::none;
      const auto bytes = file_bytes(at);
      if (std::string(bytes.begin(), bytes.end()) != git_.run({"cat-file", "blob", "HEAD:" + path}).out ||
          executable != (mode == "100755"))
        ours.insert("K " + path);
    }
    // A path never committed that one move left and another reached is a move continued.
    for (const auto &[from, to] : calls.file_moves) {
      if (committed.count(from) || !ours.count("A " + from)) continue;
      ours.erase("A " + from);
      ours.erase("D " + calls.before_folder_moves(from));
    }
    const std::set<std::string> theirs = git_status(git_);
    if (ours != theirs) {
      std::string text = "status differs:\n";
      for (const auto &line : ours) text += (theirs.count(line) ? "  both: " : "  only here: ") + line + "\n";
      for (const auto &line : theirs)
        if (!ours.count(line)) text += "  only in git: " + line + "\n";
      for (const auto &[from, to] : calls.file_moves) text += "  (moved here: " + from + " -> " + to + ")\n";
      for (const auto &[from, to] : calls.moved_folders) text += "  (folder moved here: " + from + " -> " + to + ")\n";
      fail(text);
    }
  }
  // What the library recorded in its current revision, file by file, against git's commit:
  // the same paths, modes, and content (the working file, equal in both trees, unmodified).
  // What the current revision holds, compared with git's HEAD through the files in the working
  // tree: all of them but those of `users`, the user's uncommitted work.
  void compare_committed(const std::set<std::string> &users = {}) {
    auto modes = git_committed_modes(git_, "HEAD");
    for (const std::string &path : users) modes.erase(path);
    std::vector<std::string> paths;
    for (const auto &[path, mode] : modes) paths.push_back(path);
    if (paths.empty()) return;
    counts["committed files compared"] += static_cast<int>(paths.size());
    Calls calls;
    if (calls.failed(library_.info(calls, paths))) return fail("file info failed: " + calls.first_error());
    std::map<std::string, DravFileInfoEventData> by_path;
    for (const auto &[path, info] : calls.infos) by_path[path] = info;
    for (const auto &[path, mode] : modes) {
      const auto found = by_path.find(path);
      if (found == by_path.end() || !found->second.is_file) return fail("committed file missing here: " + path);
      if (((found->second.mode & 1) != 0) != (mode == "100755")) return fail("committed mode differs: " + path);
      if (found->second.modified || found->second.missing) return fail("committed content differs: " + path);
    }
  }

  // The library's new revision stands for git's new HEAD.
  void pair_commit(const DravRevisionCommitEventData &committed) {
    const std::string head = git_.revision("HEAD");
    revisions_[hex(hash_of(committed.revision))] = head;
    // The working tree is the new revision: its folders without a file, which git has not.
    const Tree tree = read_tree(library_.root());
    std::set<std::string> holding;
    for (const auto &[path, what] : tree) {
      if (what == "d") continue;
      for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        holding.insert(path.substr(0, slash));
    }
    std::set<std::string> &empty = empty_folders_[head];
    empty.clear();
    for (const auto &[path, what] : tree)
      if (what == "d" && !holding.count(path)) empty.insert(path);
    ++counts["commits"];
    track();
  }
  // What is tracked is what git's HEAD holds, whenever the working copy stands on a revision.
  void track() {
    tracked_.clear();
    for (const auto &[path, mode] : git_committed_modes(git_, "HEAD")) tracked_.insert(path);
    // The revision's folders, emptied ones too, which git does not keep.
    tracked_folders_.clear();
    for (const auto &[path, what] : read_tree(library_.root()))
      if (what == "d") tracked_folders_.insert(path);
  }

  // Two entries of one folder whose names differ only in letter case, on disk.
  static bool names_in_two_cases(const Tree &tree) {
    std::set<std::string> seen;
    for (const auto &[path, what] : tree) {
      const std::size_t slash = path.rfind('/');
      const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
      // Paths are read as the disk spells them, so a folder in two spellings shows once each.
      if (!seen.insert(folder + "/" + lower(path.substr(slash == std::string::npos ? 0 : slash + 1))).second) return true;
    }
    return false;
  }

  // The staged status shows the user each conflict a merge stopped at, whatever stands there:
  // what is left to settle before the merge can be committed. So does the status that scans
  // the working tree as well, as a tool showing every change asks it, and what that scan
  // keeps leaves the staged status listing them still.
  bool conflicts_listed(const std::vector<std::string> &conflicts) {
    for (const bool scan : {false, true, false}) {
      const std::string which = scan ? "scanning status" : "status";
      Calls seen;
      if (seen.failed(scan ? library_.scan(seen) : library_.staged_status(seen)))
        return fail(which + " after the merge failed: " + seen.first_error()), false;
      for (const std::string &path : conflicts)
        if (!seen.status_conflicts.count(path))
          return fail(which + " does not list the merge's conflict at " + path), false;
    }
    return true;
  }

  bool commit_both(const std::string &message) {
    note("commit " + message);
    Calls staged;
    if (staged.failed(library_.stage_all(staged))) {
      // A name is one node here whatever its case: a working tree that holds one name in two
      // spellings in one folder cannot be staged, and the stage says so; git tracks both.
      if (names_in_two_cases(read_tree(library_.root()))) {
        note("  (two names in one folder that differ only in case: the stage refuses, the walk ends)");
        ++counts["walks ended at two names in one folder that differ only in case"];
        stopped_ = true;
        return false;
      }
      return fail("stage failed: " + staged.first_error()), false;
    }
    Calls calls;
    if (calls.failed(library_.commit(calls, message)) || !calls.committed)
      return fail("commit failed: " + calls.first_error()), false;
    // Git names a commit by its content: two branches that make the same commit on the same
    // parent within one second would share it, where the library has two revisions, and git's
    // merge base would be a revision the library's branches never shared. The step number keeps
    // each of git's commits its own.
    if (!git_.commit_all(message + " (step " + std::to_string(log_.size()) + ")")) return fail("git commit failed"), false;
    pair_commit(*calls.committed);
    // The moves this branch made since its last commit are this commit's work: a branch holds
    // a move where it holds that commit.
    std::string head = git_.run({"rev-parse", "HEAD"}).out;
    head = head.substr(0, head.find('\n'));
    for (const auto &[move, branch] : uncommitted_moves_)
      if (branch == current_) move_commits_[move].insert(head);
    std::erase_if(uncommitted_moves_, [&](const auto &entry) { return entry.second == current_; });
    last_merge_.reset();
    staged_ = false;
    case_renamed_.clear();
    swapped_ = false;
    compare_committed();
    track();
    if (!failed()) compare_status();
    return !failed();
  }
  void commit_step() {
    if (clean_in_git()) return compare_status();
    commit_both("step " + std::to_string(log_.size()));
  }

  void reset_step(bool whole) {
    // A reset refuses paths with staged changes (a reset of the staged state is unstage). A
    // rename of case made on disk since the last commit is taken back by a reset of the whole
    // tree; a reset of one path below a folder so renamed writes there, where git writes the
    // stored spelling: only the whole tree is reset then.
    if (staged_ || (!whole && !case_renamed_.empty())) return;
    std::string path;
    if (!whole) {
      const auto committed = git_committed_modes(git_, "HEAD");
      if (committed.empty()) return;
      auto it = committed.begin();
      std::advance(it, static_cast<long>(pick(committed.size())));
      path = it->first;
      // A path that is a folder in the working tree now, or lies below a file, holds what the
      // user put there.
      if (fs::is_directory(git_.root() / fs::u8path(path))) return;
      for (fs::path above = fs::u8path(path).parent_path(); !above.empty(); above = above.parent_path())
        if (fs::is_regular_file(git_.root() / above)) return;
    } else if (!tree_shapes_) {
      // A folder where the revision has a file holds the user's files: what a reset of the
      // whole tree does then is a shape of its own.
      for (const auto &[entry, mode] : git_committed_modes(git_, "HEAD"))
        if (fs::is_directory(git_.root() / fs::u8path(entry))) return;
    }
    if (whole) {
      const std::vector<std::string> holding = tree_shapes_ ? folders_holding_files_in_files_place() : std::vector<std::string>{};
      const std::vector<std::string> files = files_in_empty_folders_place();
      if (!holding.empty() || !files.empty()) return refused_reset(holding, files);
    }
    note("reset " + (whole ? std::string("(root)") : path));
    Calls calls;
    if (calls.failed(library_.reset(calls, path))) return fail("reset failed: " + calls.first_error());
    // A file where the revision has a folder with files in it is a change of that folder, which
    // the reset takes back as git does (where the folder holds none, the reset refuses, above).
    if (whole) {
      for (const std::string &folder : tracked_folders_) {
        if (!fs::is_regular_file(git_.root() / fs::u8path(folder))) continue;
        note("  (the folder " + folder + " taken back over the file in its place)");
        fs::remove(git_.root() / fs::u8path(folder));
      }
    }
    // A commit without files leaves git nothing to check out.
    if (!(whole && git_committed_modes(git_, "HEAD").empty()) &&
        git_.run({"checkout", "-q", "HEAD", "--", whole ? std::string(".") : path}).status != 0)
      return fail("git checkout failed");
    if (whole) take_back_case_renames_in_git();
    compare_trees("reset");
  }

  // A name is one node whatever its case: the reset of the whole tree takes back the renames of
  // case made on disk since the last commit, the file or folder getting its stored name again,
  // where git, which tracks the two spellings as two names, writes the stored one and keeps the
  // new one as the user's. Git's tree is brought to that: a file renamed so goes (the reset
  // gives its stored bytes back at the stored name), and of a folder renamed so what git wrote
  // again at the stored spelling stays, while the files of the user's in it join it there.
  void take_back_case_renames_in_git() {
    for (auto it = case_renamed_.rbegin(); it != case_renamed_.rend(); ++it) {
      // A rename below a folder renamed in case before it names its entry under the folder's new
      // spelling, where git wrote the stored one again: the stored name is the one with the
      // earlier renames above it taken back. (A folder renamed after it is taken back before it,
      // which brings the entry to where it was renamed.)
      std::string stored_name = it->first;
      for (auto earlier = std::next(it); earlier != case_renamed_.rend(); ++earlier)
        if (below(stored_name, earlier->second))
          stored_name = earlier->first + stored_name.substr(earlier->second.size());
      const fs::path from = git_.root() / fs::u8path(stored_name), to = git_.root() / fs::u8path(it->second);
      std::error_code error;
      const fs::file_status status = fs::symlink_status(to, error), stored = fs::symlink_status(from, error);
      // Only an entry of the stored kind is the renamed node; one of the other kind (a file
      // swapped for a folder since) is the user's, which both keep beside the stored name.
      if (!fs::exists(status) || !fs::exists(stored) || fs::is_directory(status) != fs::is_directory(stored) ||
          fs::is_symlink(status))
        continue;
      note("  (the rename of case " + it->first + " -> " + it->second + " taken back)");
      ++counts["renames of case made on disk taken back by a reset"];
      if (fs::is_directory(status)) {
        std::vector<fs::path> files;
        for (auto entry = fs::recursive_directory_iterator(to); entry != fs::recursive_directory_iterator(); ++entry)
          if (!entry->is_directory()) files.push_back(entry->path());
        for (const fs::path &file : files) {
          const fs::path there = from / file.lexically_relative(to);
          if (fs::exists(fs::symlink_status(there, error))) continue;
          fs::create_directories(there.parent_path());
          fs::rename(file, there);
        }
      }
      fs::remove_all(to);
    }
    case_renamed_.clear();
  }

  // The folders the user made where the revision has a file, with files in them.
  std::vector<std::string> folders_holding_files_in_files_place() const {
    std::vector<std::string> out;
    const std::vector<std::string> files = present();
    for (const auto &[entry, mode] : git_committed_modes(git_, "HEAD"))
      if (std::any_of(files.begin(), files.end(), [&](const std::string &file) { return below(file, entry); }))
        out.push_back(entry);
    return out;
  }
  // The user's files where the revision has a folder that holds no file (emptied, which git
  // does not keep): nothing of the revision takes their place.
  std::vector<std::string> files_in_empty_folders_place() const {
    std::vector<std::string> out;
    for (const std::string &folder : tracked_folders_) {
      if (!fs::is_regular_file(fs::symlink_status(library_.root() / fs::u8path(folder)))) continue;
      if (std::any_of(tracked_.begin(), tracked_.end(), [&](const std::string &file) { return below(file, folder); }))
        continue;
      out.push_back(folder);
    }
    return out;
  }
  // The reset of the whole tree refuses, naming such a folder or file, and keeps the user's
  // files, where git would throw a folder's away (and keep such a file); the user moves them out
  // of the tree and resets again.
  void refused_reset(std::vector<std::string> holding, const std::vector<std::string> &files) {
    note(std::string("reset (root), refused for the ") + (holding.empty() ? "file where a folder" : "folder where a file") +
         " was");
    Calls refused;
    if (library_.reset(refused, "") != 1) return fail("reset over the user's work was not refused");
    const std::string error = refused.first_error();
    const auto names = [&](const std::vector<std::string> &paths, const std::string &kind) {
      return std::any_of(paths.begin(), paths.end(), [&](const std::string &path) {
        return error.find("Unable to reset " + path + ": it is a " + kind) != std::string::npos;
      });
    };
    if (!names(holding, "folder") && !names(files, "file")) return fail("reset refused with: " + error);
    ++counts[holding.empty() ? "resets refused for the user's files" : "resets refused for the user's folders"];
    holding.insert(holding.end(), files.begin(), files.end());
    const Tree ours = files_of(library_.root()), theirs = files_of(git_.root());
    for (const std::string &folder : holding) {
      for (const auto &[path, what] : theirs) {
        if (path != folder && !below(path, folder)) continue;
        const auto found = ours.find(path);
        if (found == ours.end() || found->second != what) return fail("the refused reset changed the user's " + path);
      }
      note("move out of the tree the files of " + folder);
      for (const fs::path &root : roots()) fs::remove_all(root / fs::u8path(folder));
    }
    note("reset (root)");
    Calls calls;
    if (calls.failed(library_.reset(calls, ""))) return fail("reset failed: " + calls.first_error());
    if (git_.run({"checkout", "-q", "HEAD", "--", "."}).status != 0) return fail("git checkout failed");
    take_back_case_renames_in_git();
    compare_trees("reset");
  }

  // A step that needs a clean working tree first commits what is there.
  bool settle() {
    if (clean_in_git()) return true;
    return commit_both("before " + std::to_string(log_.size()));
  }

  void branch_step() {
    std::vector<std::string> missing;
    for (const std::string &name : kBranches)
      if (std::find(branches_.begin(), branches_.end(), name) == branches_.end()) missing.push_back(name);
    if (missing.empty() || !settle()) return;
    make_branch(missing[pick(missing.size())]);
  }
  void make_branch(const std::string &name) {
    note("branch " + name);
    const std::size_t index = static_cast<std::size_t>(std::find(kBranches.begin(), kBranches.end(), name) - kBranches.begin());
    const std::string id = std::string(32, static_cast<char>('1' + index));
    Calls calls;
    if (calls.failed(library_.create_branch(calls, name, id))) return fail("branch failed: " + calls.first_error());
    if (git_.run({"checkout", "-q", "-b", name}).status != 0) return fail("git branch failed");
    branches_.push_back(name);
    current_ = name;
    last_merge_.reset();
    track();
  }

  // The user's edit of a file the switch would change: both refuse and keep it; then it is
  // staged and committed as any other work.
  bool refused_switch(const std::string &name) {
    // A file that only a folder's rename of case moves, its bytes and mode the same, is no change
    // here: the edit goes along with the folder, where git sees one file deleted and another added.
    std::map<std::string, std::string> there;  // by lower-cased path: mode and blob
    for (const std::string &entry : nul_entries(git_.run({"ls-tree", "-r", "-z", name}).out))
      if (const std::size_t tab = entry.find('\t'); tab != std::string::npos)
        there[lower(entry.substr(tab + 1))] = entry.substr(0, 6) + entry.substr(entry.find(' ', 7), tab - entry.find(' ', 7));
    const auto renamed_in_case_only = [&](const std::string &path) {
      const auto found = there.find(lower(path));
      if (found == there.end()) return false;
      const std::string here = git_.run({"ls-tree", "-z", "HEAD", "--", path}).out;
      const std::size_t tab = here.find('\t');
      return tab != std::string::npos &&
             here.substr(0, 6) + here.substr(here.find(' ', 7), tab - here.find(' ', 7)) == found->second;
    };
    std::vector<std::string> changing;
    for (const std::string &line : nul_entries(git_.run({"diff", "--name-only", "-z", "HEAD", name, "--"}).out))
      if (fs::is_regular_file(git_.root() / fs::u8path(line)) && !renamed_in_case_only(line)) changing.push_back(line);
    if (changing.empty()) return true;
    const std::string path = changing[pick(changing.size())];
    note("edit before switching " + path);
    const auto bytes = file_bytes(git_.root() / fs::u8path(path));
    // Its own words, so that it never equals what a branch committed after an earlier one.
    put(path, std::string(bytes.begin(), bytes.end()) + "the user's edit at step " + std::to_string(log_.size()) + "\n");
    note("switch " + name + " (refused)");
    Calls refused;
    if (library_.switch_branch(refused, name) != 1) return fail("switch over the user's edit was not refused"), false;
    if (refused.first_error() != "Local modifications prevent synchronization")
      return fail("switch refused with: " + refused.first_error()), false;
    if (!refused.named(path)) return fail("the refused switch did not name " + path), false;
    if (git_.run({"checkout", "-q", name}).status == 0) return fail("git switched over the user's edit"), false;
    compare_trees("a refused switch");
    ++counts["refused switches"];
    return !failed() && commit_both("after a refused switch");
  }

  // A switch that keeps the user's work (git: checkout -m) or overwrites it (git: checkout -f)
  // over edits and changes of mode of files the target leaves alone or changes, new files beside
  // what it writes and where it adds a file, and the user's entry of the other kind where it adds
  // a file or a folder, in its spelling or another. Overwriting, both write the target's tree and
  // keep only the user's files the target has no name for; the library also takes away an entry
  // of the other kind spelled in another case, one name here, which git keeps beside the target's.
  // Keeping, both refuse, naming it, for the user's entry of the other kind (the library for the
  // other spelling too), which the user then takes away; the user's edit of a file the target
  // changes and new file where the target adds one stay as the user has them, where git merges
  // the edit into the target's file or refuses for the new file (see the list at the top).
  void forced_switch_step() {
    if (branches_.size() < 2 || !settle()) return;
    std::mt19937 &stream = forced_random_;
    const auto roll = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(stream); };
    std::string name;
    do name = branches_[roll(branches_.size())];
    while (name == current_);
    const bool keep = roll(2) == 0;
    const std::string previous = current_;
    const std::map<std::string, std::string> here = blobs_of("HEAD"), there = blobs_of(name);
    // Every spelling met of each lower-cased name, its folders too, on either side or on disk.
    std::map<std::string, std::set<std::string>> spellings;
    std::set<std::string> here_folders, there_folders;
    const auto add = [&](const std::string &path, std::set<std::string> *folders) {
      spellings[lower(path)].insert(path);
      for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        spellings[lower(path.substr(0, slash))].insert(path.substr(0, slash));
        if (folders) folders->insert(path.substr(0, slash));
      }
    };
    for (const auto &[path, blob] : here) add(path, &here_folders);
    for (const auto &[path, blob] : there) add(path, &there_folders);
    for (const fs::path &root : roots())
      for (const auto &[path, what] : read_tree(root)) add(path, nullptr);
    // The folders the library keeps in the target without files, which git has not: their
    // names are taken, but no file of the user's meets them as the target's folder in git.
    for (const std::string &folder : empty_folders_[git_.revision(name)]) add(folder, nullptr);
    const auto one_spelling = [&](const std::string &path) {
      const auto found = spellings.find(lower(path));
      if (found != spellings.end() && found->second.size() > 1) return false;
      for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (spellings[lower(path.substr(0, slash))].size() > 1) return false;
      return !side_file_name(path);
    };
    const auto on_disk = [&](const std::string &path) {
      std::error_code error;
      const std::vector<fs::path> both = roots();
      return std::any_of(both.begin(), both.end(), [&](const fs::path &root) {
        return fs::exists(fs::symlink_status(root / fs::u8path(path), error));
      });
    };
    const auto regular = [&](const std::string &path) {
      std::error_code error;
      const std::vector<fs::path> both = roots();
      return std::all_of(both.begin(), both.end(), [&](const fs::path &root) {
        return fs::is_regular_file(fs::symlink_status(root / fs::u8path(path), error));
      });
    };
    const auto folder_of = [](const std::string &path) {
      const std::size_t slash = path.rfind('/');
      return slash == std::string::npos ? std::string() : path.substr(0, slash);
    };
    // A folder both sides hold and the disk has, or the root.
    const auto shared_folder = [&](const std::string &folder) {
      std::error_code error;
      return folder.empty() || (here_folders.count(folder) && there_folders.count(folder) &&
                                fs::is_directory(fs::symlink_status(library_.root() / fs::u8path(folder), error)) &&
                                fs::is_directory(fs::symlink_status(git_.root() / fs::u8path(folder), error)));
    };
    const auto bytes_of = [](const std::string &entry) { return entry.substr(entry.find(' ')); };
    std::vector<std::string> alike, changing, added_files, added_folders;
    for (const auto &[path, blob] : here) {
      if (!one_spelling(path) || !regular(path)) continue;
      const auto found = there.find(path);
      if (found != there.end() && found->second == blob) alike.push_back(path);
      if (found != there.end() && bytes_of(found->second) != bytes_of(blob)) changing.push_back(path);
    }
    for (const auto &[path, blob] : there)
      if (!here.count(path) && !here_folders.count(path) && one_spelling(path) && !on_disk(path) &&
          shared_folder(folder_of(path)))
        added_files.push_back(path);
    for (const std::string &folder : there_folders)
      if (!here_folders.count(folder) && !here.count(folder) && one_spelling(folder) && !on_disk(folder) &&
          shared_folder(folder_of(folder)))
        added_folders.push_back(folder);
    const std::string mark = "the user's work at step " + std::to_string(log_.size()) + "\n";
    std::set<std::string> touched;                // each name the work takes, lower-cased, once
    std::set<std::string> kept_as_the_users;      // files that keep the user's bytes here, where git merges
    std::set<std::string> refusing, refusing_here;  // refused by both, by the library alone
    std::set<std::string> other_spellings;        // the user's entries in another case than the target's
    const auto take = [&](const std::string &path) {
      for (const std::string &at : touched)
        if (lower(at) == lower(path) || below(lower(at), lower(path)) || below(lower(path), lower(at))) return false;
      touched.insert(path);
      return true;
    };
    const auto some = [&](const std::vector<std::string> &from) { return from[roll(from.size())]; };
    for (std::size_t k = 0, count = 1 + roll(3); k < count; ++k) {
      switch (roll(7)) {
        case 0: {
          if (alike.empty()) break;
          const std::string path = some(alike);
          if (!take(path)) break;
          if (roll(3) == 0) {
            chmod(path);
          } else {
            note("edit before a forced switch " + path);
            const auto bytes = file_bytes(git_.root() / fs::u8path(path));
            put(path, std::string(bytes.begin(), bytes.end()) + mark);
          }
          break;
        }
        case 1: {
          if (changing.empty()) break;
          const std::string path = some(changing);
          if (!take(path)) break;
          note("edit before a forced switch, of a file the target changes " + path);
          const auto bytes = file_bytes(git_.root() / fs::u8path(path));
          put(path, std::string(bytes.begin(), bytes.end()) + mark);
          if (keep) kept_as_the_users.insert(path);
          break;
        }
        case 2: {
          std::vector<std::string> folders = {""};
          for (const std::string &folder : here_folders)
            if (shared_folder(folder) && one_spelling(folder)) folders.push_back(folder);
          const std::string folder = some(folders);
          const std::string path = (folder.empty() ? "" : folder + "/") + "mine " + std::to_string(log_.size()) + ".txt";
          if (spellings.count(lower(path)) || !can_make(path) || !take(path)) break;
          note("write a new file before a forced switch " + path);
          put(path, mark);
          break;
        }
        case 3: {
          if (added_files.empty()) break;
          const std::string path = some(added_files);
          if (!take(path)) break;
          note("write a new file where a forced switch adds one " + path);
          put(path, mark);
          if (keep) kept_as_the_users.insert(path);
          break;
        }
        default: {
          // The user's entry of the other kind where the target adds one, now and then in
          // another case.
          const bool folder_for_file = roll(2) == 0;
          const std::vector<std::string> &targets = folder_for_file ? added_files : added_folders;
          if (targets.empty()) break;
          std::string path = some(targets);
          const bool respelled = roll(3) == 0;
          if (respelled) {
            path = in_other_case(path);
            if (path.empty() || spellings[lower(path)].count(path)) break;
          }
          if (on_disk(path) || !take(path)) break;
          note(std::string("the user's ") + (folder_for_file ? "folder where a forced switch adds a file " :
                                                              "file where a forced switch adds a folder ") + path);
          if (folder_for_file) {
            put(path + "/inner " + std::to_string(log_.size()) + ".txt", mark);
          } else {
            put(path, mark);
          }
          if (respelled) {
            other_spellings.insert(path);
            if (keep) refusing_here.insert(path);
          } else if (keep) {
            refusing.insert(path);
          }
          break;
        }
      }
    }
    if (touched.empty()) return;
    ++counts[keep ? "switches keeping the user's work" : "switches overwriting the user's work"];
    const auto library_switch = [&](Calls &calls) {
      note(std::string("switch ") + name + (keep ? " (keeping the user's work)" : " (overwriting the user's work)"));
      return library_.forced_switch(calls, name, keep);
    };
    if (!refusing.empty() || !refusing_here.empty()) {
      Calls refused;
      if (library_switch(refused) != 1) return fail("the switch keeping the user's entry of the other kind went ahead");
      std::set<std::string> all = refusing;
      all.insert(refusing_here.begin(), refusing_here.end());
      if (std::none_of(all.begin(), all.end(), [&](const std::string &path) { return refused.named(path); }))
        return fail("the refused switch keeping the user's work named none of its entries: " + refused.first_error());
      if (!refusing.empty() && git_.run({"checkout", "-q", "-m", name}).status == 0)
        return fail("git switched over the user's entry of the other kind");
      compare_trees("a refused switch keeping the user's work");
      if (failed()) return;
      compare_status();
      if (failed()) return;
      ++counts["switches keeping the user's work refused for an entry of the other kind"];
      for (const std::string &path : all) remove(path);
    }
    Calls calls;
    if (calls.failed(library_switch(calls))) {
      std::string text = "forced switch failed: " + calls.first_error();
      for (const std::string &line : calls.logs)
        if (line.find("Local modifications at") != std::string::npos) text += " | " + line;
      return fail(text);
    }
    // Git refuses for the user's new file where the target adds one, which stays here: it goes
    // out of git's way and comes back after.
    std::map<std::string, std::string> put_back;
    for (const std::string &path : kept_as_the_users) {
      if (here.count(path)) continue;
      put_back[path] = mark;
      fs::remove(git_.root() / fs::u8path(path));
    }
    if (git_.run({"checkout", "-q", keep ? "-m" : "-f", name}).status != 0)
      return fail(std::string("git checkout ") + (keep ? "-m" : "-f") + " refused");
    current_ = name;
    last_merge_.reset();
    // The user's file as the user made it, bytes and mode, not the target's file with the
    // user's bytes.
    for (const auto &[path, bytes] : put_back) {
      const fs::path theirs = git_.root() / fs::u8path(path);
      std::ofstream(theirs, std::ios::binary | std::ios::trunc) << bytes;
      fs::permissions(theirs, fs::status(library_.root() / fs::u8path(path)).permissions());
      ++counts["new files kept where a switch keeping the user's work adds one"];
    }
    // The user's edit of a file the target changes stays here as the user left it, bytes and
    // mode; git merged it into the target's file.
    for (const std::string &path : kept_as_the_users) {
      if (!here.count(path)) continue;
      const fs::path mine = library_.root() / fs::u8path(path), theirs = git_.root() / fs::u8path(path);
      const auto bytes = file_bytes(mine);
      if (!std::string(bytes.begin(), bytes.end()).ends_with(mark))
        return fail("the switch keeping the user's work did not keep the edit of " + path);
      git_.run({"reset", "-q", "--", path});
      fs::copy_file(mine, theirs, fs::copy_options::overwrite_existing);
      fs::permissions(theirs, fs::status(mine).permissions());
      ++counts["edits kept where a switch keeping the user's work changes the file"];
    }
    // The user's entry of the other kind in another case is the target's name here, which the
    // overwriting switch takes away; git keeps it beside the target's.
    for (const std::string &path : other_spellings) {
      if (keep) continue;
      std::error_code error;
      fs::remove_all(git_.root() / fs::u8path(path), error);
      ++counts["entries in another case taken away by a switch overwriting the user's work"];
    }
    track();
    compare_trees(keep ? "a switch keeping the user's work" : "a switch overwriting the user's work");
    if (failed()) return;
    compare_status();
    if (failed() || clean_in_git()) return;
    // The user commits the work on this branch and goes back.
    if (!commit_both("the work kept across a forced switch")) return;
    switch_to(previous);
    if (!failed()) compare_status();
  }

  // A switch or a merge refused for the user's edit of a file it writes, followed by what a user
  // tries next, in any order: the status, the file staged, the same call again (refused again),
  // a switch to the branch the copy stands on (which keeps the work); and at last the edit taken
  // back (unstaged first where it was staged) or committed, and the switch or the merge made. The trees and the status are compared
  // with git's after each.
  void after_a_refusal_step() {
    if (branches_.size() < 2 || !settle()) return;
    std::mt19937 &stream = refusal_random_;
    const auto roll = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(stream); };
    std::vector<std::string> others, unmerged;
    for (const std::string &branch : branches_) {
      if (branch == current_) continue;
      others.push_back(branch);
      if (git_.run({"merge-base", "--is-ancestor", branch, "HEAD"}).status != 0) unmerged.push_back(branch);
    }
    // Half the time a branch not merged here yet, which a merge can take from.
    std::string other = others[roll(others.size())];
    if (!unmerged.empty() && roll(2) == 0) other = unmerged[roll(unmerged.size())];
    const std::map<std::string, std::string> here = blobs_of("HEAD"), there = blobs_of(other);
    const auto spelled_once = [&](const std::string &path) {
      for (const auto *side : {&here, &there})
        for (const auto &[entry, blob] : *side)
          if (entry != path && (lower(entry) == lower(path) || below(lower(path), lower(entry)) ||
                                below(lower(entry), lower(path))))
            return false;
      return !side_file_name(path);
    };
    const auto moved = [&](const std::string &path) {
      return std::any_of(moves_.begin(), moves_.end(), [&](const auto &move) {
        return lower(move.first) == lower(path) || lower(move.second) == lower(path);
      });
    };
    const auto regular = [&](const std::string &path) {
      std::error_code error;
      return fs::is_regular_file(fs::symlink_status(library_.root() / fs::u8path(path), error)) &&
             fs::is_regular_file(fs::symlink_status(git_.root() / fs::u8path(path), error));
    };
    const auto bytes_of = [](const std::string &entry) { return entry.substr(entry.find(' ')); };
    // Files the call writes: for a switch those the target holds with other bytes; for a merge
    // those the other side changed since the base and this side did not.
    std::vector<std::string> merged, switched;
    if (git_.run({"merge-base", "--is-ancestor", other, "HEAD"}).status != 0) {
      const std::string base = only_merge_base(other);
      const auto changed = [&](const std::string &revision) {
        const auto entries = nul_entries(git_.run({"diff", "--name-only", "-z", "--no-renames", base, revision, "--"}).out);
        return std::set<std::string>(entries.begin(), entries.end());
      };
      const std::set<std::string> mine = base.empty() ? std::set<std::string>() : changed("HEAD");
      if (!base.empty())
        for (const std::string &path : changed(other))
          if (!path.empty() && !mine.count(path) && here.count(path) && there.count(path) && !moved(path) &&
              spelled_once(path) && regular(path))
            merged.push_back(path);
    }
    for (const auto &[path, blob] : here) {
      const auto found = there.find(path);
      if (found != there.end() && bytes_of(found->second) != bytes_of(blob) && spelled_once(path) && regular(path))
        switched.push_back(path);
    }
    const bool merging = !merged.empty() && (switched.empty() || roll(3) != 0);
    const std::vector<std::string> &written = merging ? merged : switched;
    if (written.empty()) return;
    const std::string path = written[roll(written.size())];
    const auto bytes = file_bytes(git_.root() / fs::u8path(path));
    note("edit before a " + std::string(merging ? "merge" : "switch") + " that writes it " + path);
    put(path, std::string(bytes.begin(), bytes.end()) + "the user's edit at step " + std::to_string(log_.size()) + "\n");
    const std::string mine = "mine " + std::to_string(log_.size()) + ".txt";
    if (roll(2) == 0 && can_make(mine)) {
      note("write a new file beside it " + mine);
      put(mine, "the user's\n");
    }
    bool staged = false;
    // The call, refused by both: the same error here every time, naming the file, unless the
    // file is staged, which stops a switch or a merge by itself.
    const auto refused_again = [&](const std::string &what) {
      const Tree before = files_of(library_.root()), git_before = git_tree();
      if (merging) keep_before_merge();
      note(std::string(merging ? "merge " : "switch ") + other + " (refused for the user's edit)");
      Calls refused;
      const std::uint32_t rc = merging ? library_.merge(refused, other) : library_.switch_branch(refused, other);
      if (rc != 1) return fail(what + ": the call over the user's edit of " + path + " went ahead"), false;
      if (!staged && (refused.first_error() != "Local modifications prevent synchronization" || !refused.named(path)))
        return fail(what + ": refused with: " + refused.first_error() + ", not naming " + path), false;
      if (files_of(library_.root()) != before) return fail(what + ": the refused call changed the working tree"), false;
      if (merging ? !git_refuses_merge(other, git_before) : git_.run({"checkout", "-q", other}).status == 0)
        return fail(what + ": git went ahead over the user's edit of " + path), false;
      compare_trees(what);
      if (!failed()) compare_status();
      return !failed();
    };
    if (!refused_again(merging ? "a merge refused for the user's edit" : "a switch refused for the user's edit")) return;
    ++counts[merging ? "merges refused for the user's edit and then other calls"
                    : "switches refused for the user's edit and then other calls"];
    for (std::size_t k = 0, count = 1 + roll(4); k < count; ++k) {
      switch (roll(4)) {
        case 0:
          compare_status();
          break;
        case 1: {
          note("stage " + path);
          Calls calls;
          if (calls.failed(library_.stage_file(calls, path))) return fail("stage after a refusal failed: " + calls.first_error());
          if (git_.run({"add", "--", path}).status != 0) return fail("git add failed");
          staged = true;
          compare_status();
          ++counts["files staged after a refusal"];
          break;
        }
        case 2:
          if (!refused_again("the call refused again")) return;
          ++counts["calls refused again"];
          break;
        default: {
          // A staged state stops any switch here, the one to the branch it stands on too.
          if (staged) break;
          note("switch " + current_ + " (the branch it stands on)");
          Calls calls;
          if (calls.failed(library_.switch_branch(calls, current_)))
            return fail("switch to the branch it stands on failed: " + calls.first_error());
          if (git_.run({"checkout", "-q", current_}).status != 0) return fail("git checkout of its own branch failed");
          compare_trees("a switch to the branch it stands on");
          if (!failed()) compare_status();
          ++counts["switches to the branch it stands on over the user's edit"];
          break;
        }
      }
      if (failed()) return;
    }
    if (roll(2) == 0) {
      // A staged change is unstaged before it can be taken back.
      if (staged) {
        note("unstage " + path);
        Calls unstaged;
        if (unstaged.failed(library_.unstage_file(unstaged, path)))
          return fail("unstage after a refusal failed: " + unstaged.first_error());
        if (git_.run({"reset", "-q", "--", path}).status != 0) return fail("git reset of the file failed");
        compare_status();
        if (failed()) return;
        ++counts["files unstaged after a refusal"];
      }
      note("reset " + path);
      Calls calls;
      if (calls.failed(library_.reset(calls, path))) return fail("reset after a refusal failed: " + calls.first_error());
      if (git_.run({"checkout", "-q", "HEAD", "--", path}).status != 0) return fail("git checkout of the file failed");
      compare_trees("a reset of the file after a refusal");
      if (failed()) return;
      compare_status();
      if (failed()) return;
      ++counts["edits taken back after a refusal"];
      if (!settle()) return;
    } else if (!commit_both("after a refusal")) {
      return;
    }
    if (merging) return merge_from(other);
    switch_to(other);
    if (!failed()) compare_status();
  }

  // On one branch a file renamed in case with its executable bit turned, and a folder renamed in
  // case with files moved into it (with the move call, or on disk); on another branch the file,
  // a file of the folder and one of those moved edited; then the one merged into the other and
  // the merge switched away from.
  void case_and_mode_step() {
    if (branches_.size() < 2 || !settle()) return;
    std::mt19937 &stream = case_mode_random_;
    const auto roll = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(stream); };
    std::string other;
    do other = branches_[roll(branches_.size())];
    while (other == current_);
    const std::map<std::string, std::string> here = blobs_of("HEAD"), there = blobs_of(other);
    // Files both branches hold alike, whose names and folders are spelled one way on both.
    const auto spelled_once = [&](const std::string &path) {
      for (const auto *side : {&here, &there})
        for (const auto &[entry, blob] : *side)
          for (std::size_t end = entry.size(); end != std::string::npos && end > 0;
               end = entry.rfind('/', end - 1)) {
            const std::string part = entry.substr(0, end);
            for (std::size_t mine = path.size(); mine != std::string::npos && mine > 0; mine = path.rfind('/', mine - 1))
              if (part.size() == mine && part != path.substr(0, mine) && lower(part) == lower(path.substr(0, mine)))
                return false;
            if (end == 0) break;
          }
      return !side_file_name(path);
    };
    std::vector<std::string> alike;
    for (const auto &[path, blob] : here) {
      std::error_code error;
      const auto found = there.find(path);
      if (found != there.end() && found->second == blob && spelled_once(path) && !moved_to_.count(path) &&
          fs::is_regular_file(fs::symlink_status(library_.root() / fs::u8path(path), error)))
        alike.push_back(path);
    }
    std::vector<std::string> lettered;
    for (const std::string &path : alike)
      if (!in_other_case(path).empty()) lettered.push_back(path);
    if (alike.size() < 3 || lettered.empty()) return;
    const std::string file = lettered[roll(lettered.size())];
    // A folder of files alike on both, the file not in it, some file outside it to move in.
    std::map<std::string, std::vector<std::string>> in_folder;
    for (const std::string &path : alike)
      for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        in_folder[path.substr(0, slash)].push_back(path);
    std::vector<std::string> dirs;
    for (const auto &[dir, held] : in_folder)
      if (!below(file, dir) && !in_other_case(dir).empty()) dirs.push_back(dir);
    if (dirs.empty()) return;
    const std::string dir = dirs[roll(dirs.size())];
    std::vector<std::string> outside;
    for (const std::string &path : alike)
      if (path != file && !below(path, dir)) outside.push_back(path);
    const std::string previous = current_;
    const std::vector<std::string> files = tracked(present());
    // This side: the file renamed in case and its bit turned, in one commit with the folder's rename.
    if (!rename_in_case(file, files)) return;
    const std::string renamed = in_other_case(file);
    chmod(renamed);
    const std::string respelled = in_other_case(dir);
    if (!rename_in_case(dir, tracked(present()))) return;
    // The move call takes a file into the folder's new spelling once that rename is staged (the
    // staged state would otherwise spell the folder the old way).
    {
      note("stage the renames of case");
      Calls staged;
      if (staged.failed(library_.stage_all(staged))) return fail("stage of the renames of case failed: " + staged.first_error());
      if (git_.run({"add", "-A"}).status != 0) return fail("git add failed");
    }
    std::vector<std::string> moved_in;
    for (std::size_t k = 0, count = outside.empty() ? 0 : 1 + roll(2); k < count; ++k) {
      const std::string from = outside[roll(outside.size())];
      const std::string to = respelled + "/" + from.substr(from.rfind('/') + 1);
      // Nothing of that name in the folder, in any spelling (the staged state still spells the
      // folder the old way, which is no other name).
      const bool taken = std::any_of(here.begin(), here.end(), [&](const auto &entry) {
        return lower(entry.first) == lower(dir + to.substr(respelled.size()));
      });
      std::error_code error;
      if (std::find(moved_in.begin(), moved_in.end(), from) != moved_in.end() || taken ||
          fs::exists(fs::symlink_status(library_.root() / fs::u8path(to), error)) ||
          fs::exists(fs::symlink_status(git_.root() / fs::u8path(to), error)))
        continue;
      if (roll(2) == 0) {
        if (!stage_the_move(from, to)) return;
      } else {
        note("move on disk into the folder renamed in case " + from + " -> " + to);
        rename_both(from, to);
      }
      moved_in.push_back(from);
    }
    ++counts["files renamed in case with a turned executable bit"];
    counts["files moved into a folder renamed in case"] += static_cast<int>(moved_in.size());
    if (!commit_both("a rename of case with a change of mode, and a folder renamed in case")) return;
    // The other side edits what this side renamed and moved.
    switch_to(other);
    if (failed()) return;
    const auto edit = [&](const std::string &path) {
      std::error_code error;
      if (!fs::is_regular_file(fs::symlink_status(git_.root() / fs::u8path(path), error))) return;
      const auto bytes = file_bytes(git_.root() / fs::u8path(path));
      note("edit on the other branch " + path);
      put(path, std::string(bytes.begin(), bytes.end()) + "the other branch's line\n");
    };
    edit(file);
    const std::vector<std::string> &held = in_folder[dir];
    edit(held[roll(held.size())]);
    if (!moved_in.empty()) edit(moved_in[roll(moved_in.size())]);
    if (!commit_both("edits of what the other branch renamed in case")) return;
    if (roll(2) == 0) {
      switch_to(previous);
      if (failed()) return;
      merge_then_switch(other);
    } else {
      merge_then_switch(previous);
    }
  }

  void switch_step() {
    if (branches_.size() < 2 || !settle()) return;
    std::string name;
    do name = branches_[pick(branches_.size())];
    while (name == current_);
    if (std::uniform_int_distribution<int>(0, 2)(work_random_) == 0) return switch_over_users_work(name);
    if (tree_shapes_ && pick(3) == 0 && !refused_switch(name)) return;
    if (tree_shapes_ && std::uniform_int_distribution<int>(0, 3)(shapes_random_) == 0 && !link_in_the_way(name)) return;
    switch_to(name);
  }
  // The files of a commit: path to mode and blob, symbolic links left out.
  std::map<std::string, std::string> blobs_of(const std::string &revision) const {
    std::map<std::string, std::string> out;
    for (const std::string &entry : nul_entries(git_.run({"ls-tree", "-r", "-z", revision}).out)) {
      const std::size_t tab = entry.find('\t');
      if (tab == std::string::npos || entry.compare(0, 6, "120000") == 0) continue;
      out[entry.substr(tab + 1)] = entry.substr(0, tab);
    }
    return out;
  }
  // The user's work in progress, left uncommitted, before a switch to `name`: edits, changes of
  // mode and deletions of files both branches hold alike, a file of those swapped for a folder
  // holding a new file, new files (some with names of 240 to 255 bytes) beside what the switch
  // writes and in folders it deletes; now and then also a new file where the switch writes one,
  // or one whose name differs from such a file's only in letter case. What git carries over
  // goes along here too, and the user commits it on the new branch and switches back; where git
  // would lose the file the switch writes over, both refuse, and the library names it; the user
  // commits and switches. The name in the other case is refused here only (a name is one node
  // whatever its case, where git keeps both), and the user removes it.
  void switch_over_users_work(const std::string &name) {
    const std::string previous = current_;
    const std::map<std::string, std::string> here = blobs_of("HEAD"), there = blobs_of(name);
    // Folders of each side, and every spelling met of each lower-cased path on either side or
    // on disk, to keep away from names that change case between the branches.
    std::set<std::string> here_folders, there_folders;
    std::map<std::string, std::set<std::string>> spellings;
    const auto add_spellings = [&](const std::string &path, std::set<std::string> *folders) {
      spellings[lower(path)].insert(path);
      for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        spellings[lower(path.substr(0, slash))].insert(path.substr(0, slash));
        if (folders) folders->insert(path.substr(0, slash));
      }
    };
    for (const auto &[path, blob] : here) add_spellings(path, &here_folders);
    for (const auto &[path, blob] : there) add_spellings(path, &there_folders);
    for (const auto &[path, what] : read_tree(library_.root())) add_spellings(path, nullptr);
    // The folders the library keeps in the target without files in them, which git has not.
    const std::set<std::string> &kept_empty = empty_folders_[git_.revision(name)];
    for (const std::string &folder : kept_empty) add_spellings(folder, &there_folders);
    const auto one_spelling = [&](const std::string &path) {
      const auto found = spellings.find(lower(path));
      if (found != spellings.end() && found->second.size() > 1) return false;
      for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const auto above = spellings.find(lower(path.substr(0, slash)));
        if (above != spellings.end() && above->second.size() > 1) return false;
      }
      return true;
    };
    const auto folder_of = [](const std::string &path) {
      const std::size_t slash = path.rfind('/');
      return slash == std::string::npos ? std::string() : path.substr(0, slash);
    };
    const auto regular_here = [&](const std::string &path) {
      std::error_code error;
      return fs::is_regular_file(fs::symlink_status(git_.root() / fs::u8path(path), error)) &&
             fs::is_regular_file(fs::symlink_status(library_.root() / fs::u8path(path), error));
    };
    // Files alike on both branches, spelled alike, folders too.
    std::vector<std::string> alike;
    for (const auto &[path, blob] : here) {
      const auto found = there.find(path);
      if (found != there.end() && found->second == blob && one_spelling(path) && regular_here(path) &&
          !side_file_name(path))
        alike.push_back(path);
    }
    // Folders where a new file stays: on both branches (or the root), or deleted by the switch.
    std::vector<std::string> beside = {""}, deleted;
    for (const std::string &folder : here_folders) {
      if (!one_spelling(folder) || !fs::is_directory(fs::symlink_status(library_.root() / fs::u8path(folder)))) continue;
      if (there_folders.count(folder)) {
        beside.push_back(folder);
        continue;
      }
      // Not where the target has a file, nor below one: that file takes the folder's place.
      bool file_in_place = there.count(folder) != 0;
      for (std::size_t slash = folder.find('/'); slash != std::string::npos; slash = folder.find('/', slash + 1))
        file_in_place = file_in_place || there.count(folder.substr(0, slash)) != 0;
      if (!file_in_place) deleted.push_back(folder);
    }
    // The target's new files in folders both have: where a new file of the user's is in the way.
    std::vector<std::string> incoming;
    for (const auto &[path, blob] : there) {
      const std::string folder = folder_of(path);
      std::error_code error;
      if (!here.count(path) && !here_folders.count(path) && spellings[lower(path)].size() == 1 && one_spelling(path) &&
          !side_file_name(path) && !fs::exists(fs::symlink_status(library_.root() / fs::u8path(path), error)) &&
          !fs::exists(fs::symlink_status(git_.root() / fs::u8path(path), error)) &&
          (folder.empty() || (there_folders.count(folder) && here_folders.count(folder) &&
                              fs::is_directory(fs::symlink_status(library_.root() / fs::u8path(folder))))))
        incoming.push_back(path);
    }
    const auto fresh_name = [&](const std::string &folder) {
      const std::string leaf = pick(4) == 0 ? long_name() : "mine " + std::to_string(log_.size()) + ".txt";
      const std::string path = folder.empty() ? leaf : folder + "/" + leaf;
      return spellings.count(lower(path)) || !can_make(path) ? std::string() : path;
    };
    const std::string mark = "the user's work at step " + std::to_string(log_.size()) + "\n";
    std::set<std::string> touched;  // files the work changed, each once
    int carried = 0;
    for (std::size_t k = 0, count = 1 + pick(3); k < count; ++k) {
      switch (pick(6)) {
        case 0:
        case 1: {
          if (alike.empty()) break;
          const std::string path = alike[pick(alike.size())];
          if (!touched.insert(path).second) break;
          note("edit before switching (git keeps it) " + path);
          const auto bytes = file_bytes(git_.root() / fs::u8path(path));
          put(path, std::string(bytes.begin(), bytes.end()) + mark);
          ++carried;
          break;
        }
        case 2: {
          if (alike.empty()) break;
          const std::string path = alike[pick(alike.size())];
          if (!touched.insert(path).second) break;
          switch (pick(3)) {
            case 0: chmod(path); break;
            case 1: remove(path); break;
            default:
              note("swap file for folder before switching " + path);
              for (const fs::path &root : roots()) fs::remove(root / fs::u8path(path));
              put(path + "/inner.txt", mark);
              swapped_ = true;
              break;
          }
          ++carried;
          break;
        }
        default: {
          const bool into_deleted = !deleted.empty() && pick(2) == 0;
          const std::string path = fresh_name(into_deleted ? deleted[pick(deleted.size())] : beside[pick(beside.size())]);
          if (path.empty() || !touched.insert(path).second) break;
          note(std::string("write a new file before switching, in a folder ") +
               (into_deleted ? "the switch deletes " : "both have ") + path);
          put(path, mark);
          spellings[lower(path)].insert(path);
          ++carried;
          break;
        }
      }
    }
    // Now and then an empty folder of the user's named as a folder the target adds, in another
    // letter case: it holds none of the user's work, and the switch goes ahead (here it takes the
    // target's spelling; git writes beside it). Neither tracks an empty folder.
    if (std::uniform_int_distribution<int>(0, 3)(empty_twin_random_) == 0) {
      for (const std::string &folder : there_folders) {
        if (here_folders.count(folder) || spellings[lower(folder)].size() != 1) continue;
        const std::string parent = folder_of(folder);
        if (!parent.empty() && !here_folders.count(parent)) continue;
        const std::size_t at = folder.size() - (folder.size() - parent.size() - (parent.empty() ? 0 : 1));
        std::string twin = folder;
        const unsigned char first = static_cast<unsigned char>(twin[at]);
        if (!std::isalpha(first)) continue;
        twin[at] = static_cast<char>(std::isupper(first) ? std::tolower(first) : std::toupper(first));
        std::error_code error;
        if (fs::exists(fs::symlink_status(library_.root() / fs::u8path(twin), error)) ||
            fs::exists(fs::symlink_status(library_.root() / fs::u8path(folder), error)))
          continue;
        note("an empty folder of the user's before switching, named in another case " + twin);
        for (const fs::path &root : roots()) fs::create_directories(root / fs::u8path(twin));
        empty_twin_ = twin;
        ++counts["empty folders in another case before a switch"];
        break;
      }
    }
    ++counts["switches over the user's work"];
    // Now and then a change of mode, or a rename of letter case on disk only, of a file the
    // switch changes or deletes. Both refuse the mode, naming the file, and the user commits it.
    // A name is one node here whatever its case: the library refuses the rename too, where git
    // keeps both spellings; the user takes it back.
    // Files whose bytes the switch changes, or that it deletes; a rename of case is met only
    // where the switch writes.
    std::vector<std::string> changing;
    const auto bytes_of = [](const std::string &entry) { return entry.substr(entry.find(' ')); };
    for (const auto &[path, blob] : here) {
      const auto found = there.find(path);
      if ((found == there.end() || bytes_of(found->second) != bytes_of(blob)) && one_spelling(path) &&
          regular_here(path) && !touched.count(path) && !side_file_name(path))
        changing.push_back(path);
    }
    if (!changing.empty() && pick(4) == 0) {
      const std::string path = changing[pick(changing.size())];
      const std::string other = in_other_case(path);
      if (pick(2) == 0 && !other.empty() && other != path && there.count(path)) {
        note("rename case on disk before switching " + path + " -> " + other);
        rename_both(path, other);
        note("switch " + name + " (refused for the rename of case)");
        Calls refused;
        if (library_.switch_branch(refused, name) != 1) return fail("switch over a rename of case on disk was not refused");
        if (!refused.named(other)) return fail("the refused switch did not name " + other + ": " + refused.first_error());
        compare_trees("a switch refused for a rename of case on disk");
        if (failed()) return;
        note("rename case back " + other + " -> " + path);
        rename_both(other, path);
        ++counts["switches refused for a rename of case on disk"];
      } else {
        chmod(path);
        note("switch " + name + " (refused for the change of mode)");
        Calls refused;
        if (library_.switch_branch(refused, name) != 1) return fail("switch over a change of mode was not refused");
        if (!refused.named(path)) return fail("the refused switch did not name " + path + ": " + refused.first_error());
        if (git_.run({"checkout", "-q", name}).status == 0) return fail("git switched over the change of mode");
        compare_trees("a switch refused for a change of mode");
        if (failed()) return;
        ++counts["switches refused for a change of mode"];
        // The user's empty folder made for the switch goes before this commit: the library
        // would commit it (it keeps empty folders) where git cannot, and a file the other side
        // adds in that folder would then merge under its spelling here and under git's there.
        if (!empty_twin_.empty()) {
          const std::string twin = std::exchange(empty_twin_, std::string());
          note("remove the user's empty folder before committing: " + twin);
          std::error_code error;
          for (const fs::path &root : roots()) fs::remove(root / fs::u8path(twin), error);
        }
        if (!commit_both("after a switch refused for a change of mode")) return;
        switch_to(name);
        if (!failed()) compare_status();
        return;
      }
    }
    // Now and then a new file of the user's where the switch writes one.
    if (!incoming.empty() && pick(3) == 0) {
      const std::string path = incoming[pick(incoming.size())];
      const std::string other = in_other_case(path);
      if (pick(2) == 0 && !other.empty() && other != path) {
        note("write a new file in another letter case than the switch's " + other);
        put(other, mark);
        note("switch " + name + " (refused for the name in another case)");
        Calls refused;
        if (library_.switch_branch(refused, name) != 1) return fail("switch beside a name in another case was not refused");
        if (!refused.named(other)) return fail("the refused switch did not name " + other + ": " + refused.first_error());
        compare_trees("a switch refused for a name in another case");
        if (failed()) return;
        note("remove " + other);
        for (const fs::path &root : roots()) fs::remove(root / fs::u8path(other));
        ++counts["switches refused for a name in another case"];
      } else {
        note("write a new file where the switch writes one " + path);
        put(path, mark);
        note("switch " + name + " (refused)");
        Calls refused;
        if (library_.switch_branch(refused, name) != 1) return fail("switch over the user's new file was not refused");
        if (!refused.named(path)) return fail("the refused switch did not name " + path + ": " + refused.first_error());
        if (git_.run({"checkout", "-q", name}).status == 0) return fail("git switched over the user's new file");
        compare_trees("a switch refused for the user's new file");
        if (failed()) return;
        ++counts["switches refused for the user's new file"];
        // The user commits what they have and switches.
        if (!commit_both("after a refused switch over new files")) return;
        switch_to(name);
        if (!failed()) compare_status();
        return;
      }
    }
    note("switch " + name + " (over the user's work)");
    const bool twice = names_in_two_cases(read_tree(library_.root()));
    Calls calls;
    if (calls.failed(library_.switch_branch(calls, name))) {
      std::string text = "switch over work git keeps failed: " + calls.first_error();
      for (const std::string &line : calls.logs)
        if (line.find("Local modifications at") != std::string::npos) text += " | " + line;
      return fail(text);
    }
    if (spelled_twice_by(twice, "the switch over the user's work")) return;
    if (git_.run({"checkout", "-q", name}).status != 0) return fail("git refused the switch over the user's work");
    current_ = name;
    last_merge_.reset();
    compare_trees("a switch that kept the user's work");
    if (failed()) return;
    compare_status();
    if (failed() || carried == 0 || clean_in_git()) return track();
    // The user commits the work on this branch and goes back.
    if (!commit_both("the work kept across a switch")) return;
    switch_to(previous);
    if (!failed()) compare_status();
  }
  // A name is one node whatever its case: a call made where no name is spelled twice in one
  // folder leaves none so, which no stage could take (the walk's own writes may; a commit then
  // ends the walk).
  bool spelled_twice_by(bool before, const std::string &call, const std::string &detail = "") {
    if (before || !names_in_two_cases(read_tree(library_.root()))) return false;
    fail(call + " left two names in one folder that differ only in case" + detail);
    return true;
  }
  // The switch gave the user's empty folder in another case the branch's spelling here, where
  // git wrote the branch's folder beside it. The user removes the empty one git still shows, so
  // that the trees name one folder again; a later step would otherwise make a file of its name
  // beside the folder, which this store cannot hold (one name whatever its case).
  void drop_empty_twin() {
    if (empty_twin_.empty()) return;
    const std::string twin = std::exchange(empty_twin_, std::string());
    std::error_code error;
    const fs::path in_git = git_.root() / fs::u8path(twin);
    if (!fs::is_directory(fs::symlink_status(in_git, error)) || !fs::is_empty(in_git, error)) return;
    if (fs::exists(fs::symlink_status(library_.root() / fs::u8path(twin), error))) return;
    note("remove the user's empty folder that git keeps beside the branch's: " + twin);
    fs::remove(in_git, error);
  }
  void switch_to(const std::string &name) {
    note("switch " + name);
    const bool twice = names_in_two_cases(read_tree(library_.root()));
    Calls calls;
    if (calls.failed(library_.switch_branch(calls, name))) return fail("switch failed: " + calls.first_error());
    if (spelled_twice_by(twice, "the switch")) return;
    if (git_.run({"checkout", "-q", name}).status != 0) return fail("git checkout failed");
    current_ = name;
    last_merge_.reset();
    track();
    compare_trees("switch");
  }

  // The folders git's tree holds without a file in them, which git does not track: the walk's
  // deletions and moves on disk leave them behind, and in the way of a file a merge brings
  // they would make git stop where a tree checked out afresh would not.
  void drop_empty_git_folders() {
    std::vector<fs::path> dirs;
    for (auto it = fs::recursive_directory_iterator(git_.root()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_directory() && !it->is_symlink()) dirs.push_back(it->path());
    }
    // Deepest first, so that a folder holding only empty folders goes too.
    std::sort(dirs.begin(), dirs.end(), [](const fs::path &a, const fs::path &b) { return a.native() > b.native(); });
    for (const fs::path &dir : dirs)
      if (fs::is_empty(dir)) fs::remove(dir);
  }

  // Git's renames from revision `from` to revision `to`, as its rename detection pairs the files,
  // in the order it lists them: each the old path and the new.
  std::vector<std::pair<std::string, std::string>> git_renames(const std::string &from, const std::string &to) {
    const std::vector<std::string> changes =
        nul_entries(git_.run({"diff", "--name-status", "-z", "-M", from, to, "--"}).out);
    std::vector<std::pair<std::string, std::string>> renames;
    // Each change is its letters and a path, or for a rename or a copy its letters and two.
    for (std::size_t i = 0; i < changes.size();) {
      const std::string &status = changes[i];
      const bool two = !status.empty() && (status[0] == 'R' || status[0] == 'C');
      if (status.empty() || i + (two ? 2 : 1) >= changes.size()) break;
      if (status[0] == 'R') renames.emplace_back(changes[i + 1], changes[i + 2]);
      i += two ? 3 : 2;
    }
    return renames;
  }

  // Git's merge of `other` in one mode, taken back afterwards unless `keep`.
  GitMerged git_merge(const std::string &other, GitMode mode, bool keep) {
    drop_empty_git_folders();
    GitMerged out;
    std::vector<std::string> args = {"merge", "-q", "--no-ff", "--no-edit", "-s", "recursive"};
    if (mode == GitMode::NoRenames) {
      args.insert(args.end(), {"-X", "no-renames"});
    } else {
      args.insert(args.end(), {"-X", "find-renames"});
    }
    args.push_back(other);
    // Git's guess that a folder moved on one side takes along what the other side added at its
    // old place is left out: a move here is what the user staged (see the list at the top).
    std::vector<std::string> full = {"-C", git_.root().string(), "-c", "core.fileMode=true", "-c",
                                     std::string("merge.renames=") + (mode == GitMode::Renames ? "true" : "false"),
                                     "-c", "merge.directoryRenames=false",
                                     "-c", "user.name=peer", "-c", "user.email=peer@localhost", "-c",
                                     "commit.gpgSign=false"};
    full.insert(full.end(), args.begin(), args.end());
    const int status = drav_test::run_git(full).status;
    if (status < 0) {
      // Git's merge died: its recursive strategy with rename detection stops itself at a BUG()
      // on some trees ("unmerged index entries when writing in-core index"), leaving its index
      // lock behind. The caller looks at what it left.
      out.died = true;
      std::error_code error;
      fs::remove(git_.root() / ".git" / "index.lock", error);
      return out;
    }
    out.conflict = status != 0;
    out.tree = files_of(git_.root());
    if (out.conflict) {
      for (const std::string &path : nul_entries(git_.run({"diff", "--name-only", "-z", "--diff-filter=U"}).out))
        out.unmerged.insert(path);
    }
    if (!keep) {
      if (out.conflict) abort_git_merge();
      else git_.run({"reset", "-q", "--hard", "HEAD~1"});
    }
    return out;
  }

  // Whether two trees hold the same files but for the letter case of folders on their paths.
  static bool folders_in_two_cases(const Tree &ours, const Tree &theirs) {
    if (ours.size() != theirs.size()) return false;
    std::map<std::string, std::pair<std::string, std::string>> mine, git;
    const auto key = [](const Tree &tree, std::map<std::string, std::pair<std::string, std::string>> &out) {
      for (const auto &[path, what] : tree) out[lower(path)] = {path.substr(path.rfind('/') + 1), what};
    };
    key(ours, mine);
    key(theirs, git);
    return mine == git && ours != theirs;
  }

  // Whether git's tree holds files whose paths differ only in letter case (a file renamed in
  // case on one side, its folder on the other), which are one file here, and both trees agree
  // on every other path.
  static bool files_in_two_cases(const Tree &ours, const Tree &theirs) {
    std::map<std::string, std::vector<std::string>> git;
    for (const auto &[path, what] : theirs) git[lower(path)].push_back(path);
    std::map<std::string, std::string> mine;
    for (const auto &[path, what] : ours)
      if (!mine.emplace(lower(path), path).second) return false;
    bool twins = false;
    for (const auto &[key, paths] : git) {
      const auto found = mine.find(key);
      if (found == mine.end()) return false;
      if (paths.size() > 1) twins = true;
      else if (theirs.at(paths.front()) != ours.at(found->second)) return false;
    }
    return twins && mine.size() == git.size();
  }

  // Whether git's tree spells a folder in two letter cases, as two folders (one side renamed it
  // in case, the other put or kept something under the old spelling), where the library's tree
  // holds each name once, and the two trees differ only at and below such folders. Git then keeps
  // what the case rename took along beside what the other side did at the old spelling, which
  // here are changes of one node (a file replaced by a folder, or a folder by a file).
  static bool folder_spelled_twice(const Tree &ours, const Tree &theirs) {
    std::map<std::string, std::set<std::string>> git_spellings, our_spellings;
    const auto spell = [](const Tree &tree, std::map<std::string, std::set<std::string>> &out) {
      for (const auto &[path, what] : tree) {
        out[lower(path)].insert(path);
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
          out[lower(path.substr(0, slash))].insert(path.substr(0, slash));
      }
    };
    spell(theirs, git_spellings);
    spell(ours, our_spellings);
    for (const auto &[key, spellings] : our_spellings)
      if (spellings.size() > 1) return false;
    std::set<std::string> twice;
    for (const auto &[key, spellings] : git_spellings)
      if (spellings.size() > 1) twice.insert(key);
    if (twice.empty()) return false;
    const auto below_twice = [&](const std::string &path) {
      const std::string key = lower(path);
      if (twice.count(key)) return true;
      for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
        if (twice.count(key.substr(0, slash))) return true;
      return false;
    };
    for (const auto &[path, what] : ours) {
      const auto found = theirs.find(path);
      if ((found == theirs.end() || found->second != what) && !below_twice(path)) return false;
    }
    for (const auto &[path, what] : theirs)
      if (!ours.count(path) && !below_twice(path)) return false;
    return ours != theirs;
  }

  // Whether the two trees differ only where git spells one name in two letter cases.
  static bool two_spellings(const Tree &ours, const Tree &theirs) {
    return folders_in_two_cases(ours, theirs) || files_in_two_cases(ours, theirs) ||
           folder_spelled_twice(ours, theirs);
  }

  // A file of the base that both sides renamed alike in letter case, one changing its bytes and
  // the other its mode, is one node here: its merge takes the bytes of the one and the mode of
  // the other, where git, which sees a file deleted and another added on one side, keeps the
  // mode of the side whose bytes it keeps (see the list at the top). Git's clean merge is given
  // the library's mode at such files. So is such a file emptied on one side (its mode turned
  // there or not) and left as the base had it on the other, which merges here to the empty
  // file, where git without rename detection merges the two additions of the name against an
  // empty file and keeps the other side's bytes: git's merge is given the library's file. Where
  // the trees then agree, or differ only where git spells one name in two letter cases, the
  // partings are taken up, and the walk goes on.
  bool respelled_alike_in_two_parts(const std::string &other, const GitMerged &plain, const GitMerged &renames,
                                    const Tree &ours, const DravRevisionCommitEventData &committed) {
    std::string base = git_.run({"merge-base", "HEAD", other}).out;
    base = base.substr(0, base.find('\n'));
    if (base.empty()) return false;
    const auto entry_of = [&](const std::string &revision, const std::string &path) -> std::optional<std::string> {
      const std::string listed = git_.run({"ls-tree", revision, "--", path}).out;
      if (!listed.starts_with("100644 blob") && !listed.starts_with("100755 blob")) return std::nullopt;
      return (listed.starts_with("100755") ? "x:" : "f:") + git_.run({"cat-file", "blob", revision + ":" + path}).out;
    };
    const std::vector<std::string> base_files = nul_entries(git_.run({"ls-tree", "-r", "-z", "--name-only", base}).out);
    for (const GitMode mode : {GitMode::NoRenames, GitMode::Renames}) {
      const GitMerged &merged = mode == GitMode::NoRenames ? plain : renames;
      if (merged.conflict) continue;
      Tree adjusted = merged.tree;
      bool any = false, emptied_any = false;
      for (auto &[path, what] : adjusted) {
        const auto here = ours.find(path);
        if (here == ours.end() || here->second == what) continue;
        const auto mine = entry_of("HEAD", path), theirs = entry_of(other, path);
        if (!mine || !theirs || entry_of(base, path)) continue;
        // The base's file under another spelling of the name, which neither side keeps.
        std::optional<std::string> was;
        for (const std::string &old : base_files) {
          if (old.empty() || old == path || lower(old) != lower(path) || entry_of("HEAD", old) || entry_of(other, old)) continue;
          was = entry_of(base, old);
        }
        if (!was) continue;
        if (here->second.substr(2) != what.substr(2)) {
          // Emptied on one side, as the base had it on the other: git kept the unchanged side's
          // bytes, the library the empty file.
          const bool emptied_here = mine->size() == 2 && *theirs == *was;
          if (!emptied_here && !(theirs->size() == 2 && *mine == *was)) continue;
          const std::string &emptied = emptied_here ? *mine : *theirs;
          if (here->second != emptied || what.substr(2) != was->substr(2)) continue;
          what = emptied;
          any = emptied_any = true;
          continue;
        }
        const auto bytes_only = [&](const std::string &side) {
          return side[0] == (*was)[0] && side.substr(2) != was->substr(2);
        };
        const auto mode_only = [&](const std::string &side) {
          return side[0] != (*was)[0] && side.substr(2) == was->substr(2);
        };
        const bool bytes_here = bytes_only(*mine) && mode_only(*theirs);
        if (!bytes_here && !(bytes_only(*theirs) && mode_only(*mine))) continue;
        const std::string &bytes_side = bytes_here ? *mine : *theirs, &mode_side = bytes_here ? *theirs : *mine;
        const std::string merged_file = mode_side.substr(0, 2) + bytes_side.substr(2);
        if (here->second != merged_file) continue;
        what = merged_file;
        any = true;
      }
      if (!any || (adjusted != ours && !two_spellings(ours, adjusted))) continue;
      if (emptied_any) {
        take_up_merge(other, mode, ours, committed,
                      "partings taken up: a file respelled alike on both sides, emptied on one");
        return true;
      }
      ++counts["files respelled alike on both sides, bytes changed on one and mode on the other"];
      take_up_merge(other, mode, ours, committed,
                    "partings taken up: a file respelled alike on both sides in two parts");
      return true;
    }
    return false;
  }

  // Git's merge given up. Git leaves the files it moved aside for a file against a folder
  // ("path~HEAD") in the tree; they go, as the tree held nothing untracked before the merge,
  // and before the abort: git refuses to give a merge up over untracked files in a folder
  // standing where its index holds a conflicted file ("would lose untracked files in it"),
  // also where the revision it goes back to keeps that folder.
  bool abort_git_merge() {
    git_.run({"update-index", "-q", "--refresh"});
    const auto untracked = [&] { return nul_entries(git_.run({"ls-files", "-o", "-z", "--exclude-standard"}).out); };
    for (const std::string &path : untracked())
      if (!path.empty() && !users_files_.count(path)) fs::remove(git_.root() / fs::u8path(path));
    if (git_.run({"merge", "--abort"}).status != 0) {
      const bool overlong = drop_overlong_index_entries();
      const bool dropped = drop_conflicts_below_files();
      const bool emptied = drop_empty_folders_in_files_places();
      if (!((overlong || dropped || emptied) && git_.run({"merge", "--abort"}).status == 0) &&
          !abort_git_merge_beside_users_files())
        return false;
      if (overlong) ++counts["git aborts past index entries its merge named beyond the file system's limit"];
    }
    if (users_files_.empty()) return git_.run({"clean", "-fdq"}).status == 0;
    // But for the files the user wrote during the merge, which both keep.
    for (const std::string &path : untracked())
      if (!path.empty() && !users_files_.count(path)) fs::remove(git_.root() / fs::u8path(path));
    users_files_.clear();
    return true;
  }

  // Git's recursive merge of two merge bases names a conflict between them "P~Temporary merge
  // branch N" in its index, which for a name near the file system's 255 bytes cannot be a file:
  // git's own abort then fails on it ("File name too long"). A user of git takes such entries out
  // of the index and aborts again; so does the walk. Whether it took any out.
  bool drop_overlong_index_entries() {
    bool dropped = false;
    for (const std::string &path : nul_entries(git_.run({"ls-files", "-z"}).out)) {
      bool overlong = false;
      for (std::size_t at = 0; at <= path.size() && !overlong;) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        overlong = slash - at > 255;
        at = slash + 1;
      }
      if (overlong && git_.run({"update-index", "--force-remove", "--", path}).status == 0) dropped = true;
    }
    if (dropped) git_.run({"update-index", "-q", "--refresh"});
    return dropped;
  }

  // Git refuses to give up its own merge where a conflicted entry lies below a path that the
  // revision it goes back to holds as a file (the file replaced by a folder on one side): "Entry
  // ... not uptodate. Cannot merge", however fresh the merge. A user of git takes such entries
  // out of the index and the tree (the revision holds nothing there) and aborts again; so does
  // the walk. Whether it took any out.
  bool drop_conflicts_below_files() {
    bool dropped = false;
    for (const std::string &path : nul_entries(git_.run({"diff", "--name-only", "-z", "--diff-filter=U"}).out)) {
      if (path.empty()) continue;
      bool below_file = false;
      for (std::size_t slash = path.find('/'); slash != std::string::npos && !below_file;
           slash = path.find('/', slash + 1))
        below_file = git_.run({"cat-file", "-t", "HEAD:" + path.substr(0, slash)}).out == "blob\n";
      if (!below_file || git_.run({"rm", "-q", "--cached", "--", path}).status != 0) continue;
      std::error_code error;
      fs::path at = git_.root() / fs::u8path(path);
      fs::remove(at, error);
      for (at = at.parent_path(); at != git_.root() && fs::is_empty(at, error) && !error; at = at.parent_path())
        fs::remove(at, error);
      dropped = true;
    }
    if (dropped) git_.run({"update-index", "-q", "--refresh"});
    return dropped;
  }

  // Git refuses as well where a folder stands at a path its index holds as a file ("Entry ...
  // not uptodate"), even a folder with no file anywhere below it: the user deleted a file the
  // merge wrote, made a file of their own below its name and took that file out of the tree
  // again, leaving only folders. Git keeps no folders, so to git they hold nothing; a user of
  // git takes them away and aborts again, and so does the walk. Only folders without a file
  // below them go, so a file of the user's still stops git's abort. Whether any went.
  bool drop_empty_folders_in_files_places() {
    bool dropped = false;
    for (const std::string &path : nul_entries(git_.run({"ls-files", "-z"}).out)) {
      if (path.empty()) continue;
      const fs::path at = git_.root() / fs::u8path(path);
      std::error_code error;
      if (!fs::is_directory(fs::symlink_status(at, error)) || error) continue;
      bool holds_file = false;
      for (auto it = fs::recursive_directory_iterator(at, error); !error && it != fs::recursive_directory_iterator();
           it.increment(error))
        if (it->symlink_status(error).type() != fs::file_type::directory) holds_file = true;
      if (error || holds_file) continue;
      fs::remove_all(at, error);
      if (!error) dropped = true;
    }
    if (dropped) git_.run({"update-index", "-q", "--refresh"});
    return dropped;
  }

  // The same refusal over the files the user wrote during the merge, in a folder the merge made
  // inside one this side keeps (the walk writes none where this side's revision holds a file):
  // git's abort keeps untracked files, so they wait outside the tree while git gives the merge
  // up and come back to their places after, as a user of git would do.
  bool abort_git_merge_beside_users_files() {
    if (users_files_.empty()) return false;
    const fs::path aside = git_.root().parent_path() / "the user's files aside";
    std::error_code error;
    fs::remove_all(aside, error);
    std::size_t n = 0;
    for (const std::string &path : users_files_) {
      fs::create_directories(aside, error);
      if (fs::exists(git_.root() / fs::u8path(path), error))
        fs::rename(git_.root() / fs::u8path(path), aside / std::to_string(n), error);
      ++n;
    }
    const bool aborted = git_.run({"merge", "--abort"}).status == 0;
    n = 0;
    bool back = true;
    for (const std::string &path : users_files_) {
      const fs::path from = aside / std::to_string(n++), to = git_.root() / fs::u8path(path);
      if (!fs::exists(from, error)) continue;
      fs::create_directories(to.parent_path(), error);
      fs::rename(from, to, error);
      if (error) back = false;
    }
    fs::remove_all(aside, error);
    return aborted && back;
  }

  // Whether git keeps `path` as two entries whose names differ only in case (files, or the
  // folders that hold them): names are one node here.
  static bool case_pair(const std::string &path, const Tree &tree) {
    std::set<std::string> spellings;
    for (const auto &[entry, what] : tree) {
      if (lower(entry) == lower(path)) spellings.insert(entry);
      for (std::size_t slash = entry.find('/'); slash != std::string::npos; slash = entry.find('/', slash + 1))
        if (lower(entry.substr(0, slash)) == lower(path)) spellings.insert(entry.substr(0, slash));
    }
    return spellings.size() >= 2;
  }

  // Whether `path` is where a file, or a folder that held files, was moved with the move call
  // (or renamed in case) on one side only since the merge base (`bases`, git's answer): absent
  // from the base, present on one side. `called` is where the calls took it, when git spells the
  // path otherwise: a merge whose trees parted by design over a folder's spelling gave git the
  // library's spelling, so git holds the file where the library names it, not where the calls did.
  bool moved_here_only(const std::string &path, const std::string &other, const std::string &bases,
                       const std::string &called = {}) {
    const std::string &as_called = called.empty() ? path : called;
    if (!moved_to_.count(as_called)) return false;
    const std::string base = bases.substr(0, bases.find('\n'));
    const auto holds = [&](const std::string &revision, const std::string &at) {
      return git_.run({"cat-file", "-e", revision + ":" + at}).status == 0;
    };
    if (holds(base, path) || holds("HEAD", path) == holds(other, path)) return false;
    // A folder meets only the other side's deletion of what moved into it: where that side
    // still holds a file the move took along, the folder is no conflict.
    const std::string holder = holds("HEAD", path) ? "HEAD" : other, without = holder == "HEAD" ? other : "HEAD";
    if (git_.run({"cat-file", "-t", holder + ":" + path}).out != "tree\n") return true;
    return std::none_of(moves_.begin(), moves_.end(), [&](const auto &move) {
      return below(move.second, as_called) && holds(without, move.first);
    });
  }

  // Where the library's tree holds a file that git names `path`, with a folder on the way
  // spelled in another letter case: a folder both sides hold is one node here, spelled as this
  // side has it, so a file the other side added in it lands under this side's spelling. `path`
  // itself when the tree holds it, or holds no such file. With `side`, a folder may be spelled
  // as that side has it instead: a folder the other side renamed in case takes along what this
  // side put in it (see the list at the top). Each folder on the way takes the spelling of the
  // side that holds it so, as a folder one side renamed in case takes along a folder the other
  // side made in it, which keeps its own spelling below the renamed one.
  std::string spelled_here(const std::string &path, const Tree &ours, const std::string &side = "HEAD") {
    const std::size_t slash = path.rfind('/');
    if (ours.count(path) || slash == std::string::npos) return path;
    // Each folder of a revision under its own spelling, keyed by its path in lower case.
    std::set<std::pair<std::string, std::string>> spelled;
    bool listed = false;
    const auto list = [&] {
      for (const std::string &revision : {std::string("HEAD"), side}) {
        const auto folders = nul_entries(git_.run({"ls-tree", "-r", "-d", "-z", "--name-only", revision}).out);
        for (const std::string &folder : folders)
          if (!folder.empty()) spelled.emplace(lower(folder), folder.substr(folder.rfind('/') + 1));
      }
      listed = true;
    };
    const auto held_so = [&](const std::string &folder) {
      for (std::size_t end = folder.find('/'); ; end = folder.find('/', end + 1)) {
        const std::string at = folder.substr(0, end);
        if (!spelled.count({lower(at), at.substr(at.rfind('/') + 1)})) return false;
        if (end == std::string::npos) return true;
      }
    };
    for (const auto &[entry, what] : ours) {
      if (entry.size() != path.size() || lower(entry) != lower(path) ||
          entry.compare(slash, std::string::npos, path, slash) != 0)
        continue;
      if (!listed) list();
      if (held_so(entry.substr(0, slash))) return entry;
    }
    return path;
  }

  // Where a move call took a file that the library names `path`, with a folder on the way
  // spelled in another letter case: a folder that both sides made, one node here, takes this
  // side's spelling in the working tree, and the library names the conflict there, where git
  // spells the moved file as the call did (the calls may have taken the file through more than
  // one spelling). A folder the other side renamed in case is that side's rename, which the merge
  // brings: the conflict stands under the other side's spelling. None when it is no such place.
  // The folder may hold no file on this side (its files moved away on disk or deleted): it is
  // the revision's all the same, and its spelling the working tree's, though git keeps none.
  // Where the folder itself is one side's alone, a folder above it may be one that both made:
  // each folder spelled apart from the call's spelling is then one that a side holds so.
  std::vector<std::string> moved_in_folder_spelled_here(const std::string &path, const std::string &other) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    const auto folder_in = [&](const std::string &revision, const std::string &folder) {
      return git_.run({"cat-file", "-t", revision + ":" + folder}).out == "tree\n" ||
             empty_folders_[git_.revision(revision)].count(folder) != 0;
    };
    const auto held = [&](const std::string &folder) { return folder_in("HEAD", folder) || folder_in(other, folder); };
    const bool parent_held = held(path.substr(0, slash));
    const auto spelled_by_sides = [&](const std::string &to) {
      for (std::size_t start = 0, end = path.find('/'); end != std::string::npos && end <= slash;
           start = end + 1, end = path.find('/', start))
        if (path.compare(start, end - start, to, start, end - start) != 0 && !held(path.substr(0, end))) return false;
      return true;
    };
    std::vector<std::string> out;
    for (const std::string &to : moved_to_)
      if (to != path && to.size() == path.size() && lower(to) == lower(path) &&
          to.compare(slash, std::string::npos, path, slash) == 0 && (parent_held || spelled_by_sides(to)))
        out.push_back(to);
    return out;
  }

  // Where a move call took a file that the library names `path`, when a rename of case of a
  // folder on the way (recorded as the moves of the files it held) gave the folder the spelling
  // the library's tree has: the rename is a move of the folder, which the file moved into it goes
  // along with, and the library names the conflict under the folder's new spelling, where the
  // move call (and git) spell it as before. `path` itself when it is no such place.
  std::string moved_before_folder_renamed_in_case(const std::string &path) const {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string folder = path.substr(0, slash);
      for (const auto &[from, to] : moves_) {
        if (from.size() != to.size() || !to.starts_with(folder + "/") || from.compare(slash, std::string::npos, to, slash) != 0)
          continue;
        const std::string old = from.substr(0, slash);
        if (old == folder || lower(old) != lower(folder)) continue;
        const std::string moved = old + path.substr(slash);
        if (moved_to_.count(moved) && fs::is_directory(fs::symlink_status(library_.root() / fs::u8path(folder))))
          return moved;
      }
    }
    return path;
  }

  // Whether `path` is the old name of a file of the base that one side moved with the move call
  // and the other moved on disk to the same place, each putting a node of its own in the name, a
  // file on the side that moved it on disk and a folder on the other: two nodes of two kinds at
  // one path here (see the list at the top), where git follows the file out of the name and
  // drops the new file.
  bool file_in_the_name_against_folder(const std::string &path, const std::string &other, const std::string &bases) {
    if (std::count(bases.begin(), bases.end(), '\n') > 1) return false;
    const std::string base = bases.substr(0, bases.find('\n'));
    const auto kind = [&](const std::string &revision, const std::string &at) {
      const std::string out = git_.run({"cat-file", "-t", revision + ":" + at}).out;
      return out.substr(0, out.find('\n'));
    };
    if (kind(base, path) != "blob") return false;
    const std::string mine = kind("HEAD", path), theirs = kind(other, path);
    if (!((mine == "blob" && theirs == "tree") || (mine == "tree" && theirs == "blob"))) return false;
    return std::any_of(moves_.begin(), moves_.end(), [&](const auto &move) {
      return move.first == path && kind("HEAD", move.second) == "blob" && kind(other, move.second) == "blob";
    });
  }

  // The paths of `revision` that spell `path` in any letter case.
  std::set<std::string> spellings_in(const std::string &revision, const std::string &path) const {
    std::set<std::string> found;
    for (const std::string &file : nul_entries(git_.run({"ls-tree", "-r", "-z", "--name-only", revision}).out))
      if (lower(file) == lower(path)) found.insert(file);
    return found;
  }
  static std::string leaf_of(const std::string &file) { return file.substr(file.rfind('/') + 1); }

  // Whether `path` is a file that one side deleted and made anew under a name that differs from
  // the base's only in letter case, while the other side deleted the base's file: one name here,
  // whose new content meets the deletion, where git sees a deletion on both sides beside an
  // unrelated addition. The merge names the file in the folder spelling it settled on, which
  // may be the deleting side's when that side renamed the folder in case first; the file's own
  // name is then the one made anew.
  bool made_anew_against_deletion(const std::string &path, const std::string &other, const std::string &bases) {
    const std::string base = bases.substr(0, bases.find('\n'));
    const auto spellings = [&](const std::string &revision) { return spellings_in(revision, path); };
    const std::set<std::string> in_base = spellings(base), mine = spellings("HEAD"), theirs = spellings(other);
    if (in_base.empty() || in_base.count(path)) return false;
    const bool name_respelled =
        std::none_of(in_base.begin(), in_base.end(), [&](const std::string &file) { return leaf_of(file) == leaf_of(path); });
    const auto made_there = [&](const std::set<std::string> &side) {
      return side == std::set<std::string>{path} || (name_respelled && side.size() == 1 && leaf_of(*side.begin()) == leaf_of(path));
    };
    return (made_there(mine) && theirs.empty()) || (made_there(theirs) && mine.empty());
  }

  // Whether `path` is a file of the base that one side holds below a folder it renamed in case
  // (the file's own name as the base spells it) and the other side deleted, where the other side
  // renamed another folder above it in case: one name here, whose change meets the deletion,
  // and the merge spells each folder as the side that renamed it, where git sees a deletion on
  // both sides beside an unrelated addition. Each folder of `path` is spelled as the keeping
  // side spells it or as the deleting side spells that folder (the folders above it spelled as
  // either side does: `Src/Lib` from the keeping side's `Src/lib` and the deleting side's `src/Lib`).
  bool respelled_folder_against_deletion(const std::string &path, const std::string &other, const std::string &bases) {
    const std::string base = bases.substr(0, bases.find('\n'));
    const auto spellings = [&](const std::string &revision) { return spellings_in(revision, path); };
    const auto parts = [](const std::string &file) {
      std::vector<std::string> out;
      for (std::size_t at = 0;;) {
        const std::size_t slash = file.find('/', at);
        out.push_back(file.substr(at, slash - at));
        if (slash == std::string::npos) return out;
        at = slash + 1;
      }
    };
    const std::set<std::string> in_base = spellings(base), mine = spellings("HEAD"), theirs = spellings(other);
    if (in_base.size() != 1 || in_base.count(path) || leaf_of(*in_base.begin()) != leaf_of(path)) return false;
    const auto kept_there = [&](const std::set<std::string> &side, const std::string &deleting) {
      if (side.size() != 1 || in_base.count(*side.begin()) || side.count(path) || leaf_of(*side.begin()) != leaf_of(path))
        return false;
      const std::vector<std::string> kept = parts(*side.begin()), here = parts(path);
      if (kept.size() != here.size()) return false;
      const std::vector<std::string> folders_there =
          nul_entries(git_.run({"ls-tree", "-r", "-d", "-z", "--name-only", deleting}).out);
      std::string folder;
      for (std::size_t i = 0; i + 1 < here.size(); ++i) {
        folder += (i == 0 ? "" : "/") + here[i];
        if (kept[i] != here[i] && std::none_of(folders_there.begin(), folders_there.end(), [&](const std::string &there) {
              return lower(there) == lower(folder) && leaf_of(there) == here[i];
            }))
          return false;
      }
      return true;
    };
    return (theirs.empty() && kept_there(mine, other)) || (mine.empty() && kept_there(theirs, "HEAD"));
  }

  // Whether `path` is a file that is empty on the local side and changed on the other.
  bool empty_local(const std::string &path, const std::string &other) {
    const drav_test::GitRun mine = git_.run({"cat-file", "-s", "HEAD:" + path});
    const drav_test::GitRun theirs = git_.run({"cat-file", "-s", other + ":" + path});
    return mine.status == 0 && mine.out == "0\n" && theirs.status == 0;
  }

  // Whether `path` is a file that the other side left empty and the local side holds with
  // content: an empty version of theirs is never text, so the two are not merged line by line.
  bool empty_theirs(const std::string &path, const std::string &other) {
    const drav_test::GitRun mine = git_.run({"cat-file", "-s", "HEAD:" + path});
    const drav_test::GitRun theirs = git_.run({"cat-file", "-s", other + ":" + path});
    return theirs.status == 0 && theirs.out == "0\n" && mine.status == 0 && mine.out != "0\n";
  }

  // Whether `path` is, whatever its letter case, a folder without files (at any depth) on one
  // side, which git does not see, and a file on the other, where the merge base had no file of
  // that name: a file against a folder here, only the other side's file to git. Files the base
  // held below it are ones the folder's side deleted, as the folder holds none.
  bool empty_folder_against_file(const std::string &path, const std::string &other, const std::string &bases) {
    const std::string base = bases.substr(0, bases.find('\n'));
    const auto empty_there = [&](const std::string &revision) {
      for (const std::string &folder : empty_folders_[git_.revision(revision)])
        if (lower(folder) == lower(path)) return true;
      return false;
    };
    const auto file_there = [&](const std::string &revision) {
      for (const std::string &file : nul_entries(git_.run({"ls-tree", "-r", "-z", "--name-only", revision}).out))
        if (lower(file) == lower(path)) return true;
      return false;
    };
    if (!(empty_there("HEAD") && file_there(other)) && !(empty_there(other) && file_there("HEAD"))) return false;
    return !file_there(base);
  }

  // Whether `path` is a file of the base that one side replaced by a folder without files,
  // which git does not see, while the other side renamed it in case (and changed it): one node
  // here, made a folder on one side and changed on the other, a conflict; git sees a deletion of
  // the old spelling on both sides beside an unrelated addition of the new one.
  bool emptied_folder_against_respelled_file(const std::string &path, const std::string &other,
                                             const std::string &bases) {
    const std::string base = bases.substr(0, bases.find('\n'));
    const auto file_spellings = [&](const std::string &revision) {
      std::set<std::string> found;
      for (const std::string &file : nul_entries(git_.run({"ls-tree", "-r", "-z", "--name-only", revision}).out))
        if (lower(file) == lower(path)) found.insert(file);
      return found;
    };
    const auto emptied = [&](const std::string &revision) {
      for (const std::string &folder : empty_folders_[git_.revision(revision)])
        if (lower(folder) == lower(path)) return true;
      return false;
    };
    const std::set<std::string> in_base = file_spellings(base);
    if (in_base.size() != 1) return false;
    const auto respelled = [&](const std::string &revision) {
      const std::set<std::string> there = file_spellings(revision);
      return there.size() == 1 && *there.begin() != *in_base.begin();
    };
    return (emptied("HEAD") && file_spellings("HEAD").empty() && respelled(other)) ||
           (emptied(other) && file_spellings(other).empty() && respelled("HEAD"));
  }

  // Whether the files at or below `path` were moved by both sides, each to its own place (a
  // rename of case of a folder on one side, a move of it or of a folder above it on the other):
  // one conflict of two moves here, which git, not following moves of empty files, can merge.
  // A file is one node whatever the case of its name: the two sides may spell where it came
  // from each its own way.
  bool moved_two_ways(const std::string &path) const {
    for (const auto &[from, to] : moves_) {
      if (to != path && !below(to, path)) continue;
      for (const auto &[other_from, other_to] : moves_)
        if (lower(other_from) == lower(from) && lower(other_to) != lower(to)) return true;
    }
    return false;
  }

  // Whether `path` is a folder one side renamed in case and left without files, which the other
  // side deleted: a rename against a deletion of one node, which git, keeping no folders, never
  // sees.
  bool emptied_folder_renamed_in_case(const std::string &path, const std::string &other) {
    // The rename is recorded as the moves of the files it held, spelled as the branch that made
    // it spelled the folders above, which later renames of case of those (the conflict names
    // the merged spelling) may have changed since: the folder's own name is what was renamed.
    const std::size_t cut = path.rfind('/') + 1;
    const bool renamed = std::any_of(moves_.begin(), moves_.end(), [&](const auto &move) {
      const auto &[from, to] = move;
      if (to.starts_with(path + "/") && lower(from) == lower(to) && !from.starts_with(path + "/")) return true;
      return lower(from) == lower(to) && lower(to).starts_with(lower(path) + "/") &&
             from.compare(cut, path.size() - cut, path, cut) != 0 && to.compare(cut, path.size() - cut, path, cut) == 0;
    });
    if (!renamed) return false;
    const auto emptied = [&](const std::string &revision) {
      for (const std::string &folder : empty_folders_[git_.revision(revision)])
        if (lower(folder) == lower(path)) return true;
      return false;
    };
    const auto holds = [&](const std::string &revision) {
      for (const std::string &file : nul_entries(git_.run({"ls-tree", "-r", "-z", "--name-only", revision}).out))
        if (lower(file) == lower(path) || lower(file).starts_with(lower(path) + "/")) return true;
      return emptied(revision);
    };
    return (emptied("HEAD") && !holds(other)) || (emptied(other) && !holds("HEAD"));
  }

  // Whether `path` is a folder of the merge base that one side holds only under this other
  // spelling (renamed in case, or deleted and made anew so), with none of the base's files in it
  // (with files of its own, or with none left, only folders without files; the base's folder
  // itself perhaps without files too),
  // while the other side deleted it with all it held: one node here, respelled on one side, which
  // meets its deletion as a conflict (as a folder renamed in case against its deletion does),
  // where git sees the base's files deleted on both sides and new ones added.
  bool folder_respelled_against_deletion(const std::string &path, const std::string &other, const std::string &bases) {
    const std::string base = bases.substr(0, bases.find('\n'));
    const auto files = [&](const std::string &revision) {
      return nul_entries(git_.run({"ls-tree", "-r", "-z", "--name-only", revision}).out);
    };
    const auto below_any_spelling = [&](const std::string &file) { return lower(file).starts_with(lower(path) + "/"); };
    std::set<std::string> spellings;
    for (const std::string &file : files(base))
      if (below_any_spelling(file)) spellings.insert(file.substr(0, path.size()));
    // The base's folder may hold no file at all (its files deleted before, the folder left as a
    // folder without files, which a revision holds).
    for (const std::string &folder : empty_folders_[git_.revision(base)])
      if (lower(folder) == lower(path) || below_any_spelling(folder)) spellings.insert(folder.substr(0, path.size()));
    if (spellings.size() != 1 || spellings.count(path)) return false;
    const std::string was = *spellings.begin();
    // The conflict spells the folders above as the current branch does (one folder whatever the
    // case), the respelling side perhaps otherwise: the folder's own name is what that side spelt.
    const std::size_t cut = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    const auto spelt_so = [&](const std::string &entry) { return entry.compare(cut, path.size() - cut, path, cut) == 0; };
    const auto respelled = [&](const std::string &side) {
      const std::vector<std::string> held = files(side);
      // With no file left in it, the folder is still there under the new spelling, without
      // files (it holds at most folders without files).
      const std::set<std::string> &left_empty = empty_folders_[git_.revision(side)];
      const bool there =
          std::any_of(held.begin(), held.end(),
                      [&](const std::string &file) { return below_any_spelling(file) && spelt_so(file); }) ||
          std::any_of(left_empty.begin(), left_empty.end(),
                      [&](const std::string &folder) { return lower(folder) == lower(path) && spelt_so(folder); });
      return there &&
             std::none_of(held.begin(), held.end(), [&](const std::string &file) { return file.starts_with(was + "/"); });
    };
    // Deleted with all it held: no file below it, nor a folder without files kept in its place.
    const auto deleted = [&](const std::string &side) {
      const std::vector<std::string> held = files(side);
      const std::set<std::string> &left_empty = empty_folders_[git_.revision(side)];
      return std::none_of(held.begin(), held.end(), below_any_spelling) &&
             std::none_of(left_empty.begin(), left_empty.end(), [&](const std::string &folder) {
               return lower(folder) == lower(path) || below_any_spelling(folder);
             });
    };
    return (respelled("HEAD") && deleted(other)) || (respelled(other) && deleted("HEAD"));
  }

  // Why the library stops at `path` where git merges cleanly, when it is one of the
  // differences listed at the top; empty when it is none of them.
  std::string conflict_by_design(const std::string &path, const std::string &other, const std::string &bases,
                                 const Tree &git_tree, const std::vector<std::string> &conflicts) {
    if (case_pair(path, git_tree)) return "case-only names added on both sides";
    const std::vector<std::string> spellings = moved_in_folder_spelled_here(path, other);
    if (moved_here_only(path, other, bases) ||
        std::any_of(spellings.begin(), spellings.end(),
                    [&](const std::string &to) {
                      return moved_here_only(to, other, bases) || moved_here_only(path, other, bases, to);
                    }) ||
        moved_here_only(moved_before_folder_renamed_in_case(path), other, bases))
      return "conflicts on a moved file git does not follow";
    if (empty_folder_against_file(path, other, bases) || emptied_folder_against_respelled_file(path, other, bases))
      return "conflicts of a folder without files against a file";
    if (empty_local(path, other)) return "conflicts on an empty local file";
    if (empty_theirs(path, other)) return "conflicts on a file the other side left empty";
    if (moved_two_ways(path)) return "conflicts of two moves git does not follow";
    if (emptied_folder_renamed_in_case(path, other)) return "conflicts of an emptied folder renamed in case against its deletion";
    if (folder_respelled_against_deletion(path, other, bases))
      return "conflicts of a folder spelled anew in another case against its deletion";
    if (made_anew_against_deletion(path, other, bases)) return "conflicts on a name made anew in another case against its deletion";
    if (respelled_folder_against_deletion(path, other, bases))
      return "conflicts on a file below a folder renamed in case against its deletion, under both sides' spellings";
    if (file_in_the_name_against_folder(path, other, bases))
      return "conflicts of a file made in the old name of a file moved to one place against a folder there";
    if (kept_at_its_old_name_against_deletion(path, other, bases))
      return "conflicts on a file kept and edited at the old name of its moves against its deletion";
    if (moved_into_a_name_moved_away_against_deletion(path, other, bases))
      return "conflicts on a file moved into the name of a file moved away, against its deletion";
    if (kept_by_a_given_up_move(path, other, bases))
      return "conflicts on a file a given-up move kept in its old name, or on the name it was to take";
    if (held_in_its_name_against_a_respelled_arrival(path, other, bases, conflicts))
      return "conflicts of a file whose move waits in another conflict against what took its name in another case";
    return {};
  }

  // Whether `path` is the old name of a file whose held-back move, out of it, taking mine gave
  // up (or the name the move was to take), where the base holds the file in the new name and
  // only the side that gave the move up holds the old one: that side keeps the file's identity
  // in the old name and may hold another file in the new one (see the list at the top), so a
  // change either side makes to the one or the other meets its own lineage under the other
  // name, a conflict here where git pairs by name alone and may merge cleanly.
  bool kept_by_a_given_up_move(const std::string &path, const std::string &other, const std::string &bases) {
    if (bases.find('\n') + 1 != bases.size()) return false;
    const std::string base = bases.substr(0, bases.find('\n'));
    const auto is_file = [&](const std::string &revision, const std::string &at) {
      return git_.run({"cat-file", "-t", revision + ":" + at}).out == "blob\n";
    };
    for (const auto &[from, to] : moves_) {
      if (!given_up_.count(from) || (path != from && path != to)) continue;
      if (is_file(base, from) || !is_file(base, to)) continue;
      for (const std::string &keeper : {std::string("HEAD"), other}) {
        const std::string &without = keeper == "HEAD" ? other : std::string("HEAD");
        if (is_file(keeper, from) && !is_file(without, from) && is_file(keeper, to)) return true;
      }
    }
    return false;
  }

  // Whether `path` is a file of the base that this side holds where it was, while the other side
  // moved it away and put another file in its name spelled in another case, and that move waits
  // in another conflict of the merge (at its target, or at a folder above it): the file stays in
  // its name until the user settles that conflict, and what arrived there meets it, a conflict of
  // the name (one node whatever its case), where git moves the file and writes the other one.
  bool held_in_its_name_against_a_respelled_arrival(const std::string &path, const std::string &other,
                                                    const std::string &bases, const std::vector<std::string> &conflicts) {
    if (bases.find('\n') + 1 != bases.size()) return false;
    const std::string base = bases.substr(0, bases.find('\n'));
    const auto is_file = [&](const std::string &revision, const std::string &at) {
      return git_.run({"cat-file", "-t", revision + ":" + at}).out == "blob\n";
    };
    if (!is_file(base, path) || !is_file("HEAD", path) || is_file(other, path)) return false;
    const std::vector<std::string> theirs = nul_entries(git_.run({"ls-tree", "-r", "-z", "--name-only", other}).out);
    if (std::none_of(theirs.begin(), theirs.end(), [&](const std::string &f) { return f != path && lower(f) == lower(path); }))
      return false;
    // Where the other side took the file: its move calls, or git's pairing of its bytes.
    std::vector<std::string> targets;
    for (const auto &[from, to] : moves_)
      if (lower(from) == lower(path)) targets.push_back(to);
    for (const auto &[from, to] : git_renames(base, other))
      if (from == path) targets.push_back(to);
    return std::any_of(targets.begin(), targets.end(), [&](const std::string &to) {
      return lower(to) != lower(path) && std::any_of(conflicts.begin(), conflicts.end(), [&](const std::string &c) {
               return c != path && (lower(to) == lower(c) || below(lower(to), lower(c)));
             });
    });
  }

  // Whether `path` is a name of the base whose file one side's move calls took away, while they
  // took another file of the base (edited on the way or not) into that name, and the other side,
  // leaving `path` as the base has it, deleted that other file at its old name (a folder made
  // there is no file of it): the moved file keeps its identity, a move against a deletion, a
  // conflict here (see the list at the top), where git pairs by name, sees the old name deleted
  // on both sides and `path` changed on one, and merges.
  bool moved_into_a_name_moved_away_against_deletion(const std::string &path, const std::string &other,
                                                     const std::string &bases) {
    if (bases.find('\n') + 1 != bases.size()) return false;
    const std::string base = bases.substr(0, bases.find('\n'));
    const auto is_file = [&](const std::string &revision, const std::string &at) {
      return git_.run({"cat-file", "-t", revision + ":" + at}).out == "blob\n";
    };
    const auto bytes = [&](const std::string &revision, const std::string &at) {
      return git_.run({"cat-file", "blob", revision + ":" + at}).out;
    };
    if (!is_file(base, path) || !is_file("HEAD", path) || !is_file(other, path)) return false;
    for (const std::string &mover : {std::string("HEAD"), other}) {
      const std::string &keeper = mover == "HEAD" ? other : std::string("HEAD");
      if (bytes(keeper, path) != bytes(base, path) || bytes(mover, path) == bytes(base, path)) continue;
      const bool moved_away = std::any_of(moves_.begin(), moves_.end(), [&](const auto &move) {
        return move.first == path && move.second != path && is_file(mover, move.second) && !is_file(base, move.second);
      });
      const bool moved_in = std::any_of(moves_.begin(), moves_.end(), [&](const auto &move) {
        return move.second == path && move.first != path && is_file(base, move.first) && !is_file(mover, move.first) &&
               !is_file(keeper, move.first);
      });
      if (moved_away && moved_in) return true;
    }
    return false;
  }

  // Whether `path` holds, on one side, a file that move calls (renames of case among them) took
  // elsewhere before the merge base, edited there, which the other side deleted where the calls
  // had taken it: one node here, whose identity the calls kept (see the list at the top), edited
  // on one side and deleted on the other. The holding side has it at its old name (it never took
  // the moves, or a settled merge kept it there), this side or the other alike; or under that
  // name in another case, where it deleted the file and made it anew so in one commit, which is
  // a new content of the one name: git sees the base's file deleted on both sides and an
  // unrelated file added on the holding side, and merges. A folder either side holds where the
  // calls took the file is no file of it: the holding side's own folder there is what held the
  // move back in its settled merge.
  bool kept_at_its_old_name_against_deletion(const std::string &path, const std::string &other,
                                             const std::string &bases) {
    if (bases.find('\n') + 1 != bases.size()) return false;
    const std::string base = bases.substr(0, bases.find('\n'));
    const auto holds = [&](const std::string &revision, const std::string &at) {
      return git_.run({"cat-file", "-e", revision + ":" + at}).status == 0;
    };
    const auto is_file = [&](const std::string &revision, const std::string &at) {
      return git_.run({"cat-file", "-t", revision + ":" + at}).out == "blob\n";
    };
    if (holds(base, path) || holds("HEAD", path) == holds(other, path)) return false;
    const std::string holder = holds("HEAD", path) ? "HEAD" : other;
    if (!is_file(holder, path)) return false;
    // Whether the holding side's commit that brought `path` deleted `old`, its name in another
    // case, in that same commit.
    const auto respelled_in_one_commit = [&](const std::string &old) {
      const std::string added =
          git_.run({"log", "-1", "--format=%H", "--diff-filter=A", "--no-renames", holder, "--", path}).out;
      if (added.size() < 2) return false;
      const std::string commit = added.substr(0, added.find('\n'));
      return holds(commit + "^", old) && !holds(commit, old);
    };
    // The names the calls gave the file, in the order they were made: another file's move from
    // one of those names before the file came there is no move of it.
    std::string at = path;
    for (const auto &[from, to] : move_order_) {
      if (from == path) break;
      if (from != at && lower(from) == lower(path) && respelled_in_one_commit(from)) {
        at = from;
        break;
      }
    }
    std::set<std::string> reached;
    for (const auto &[from, to] : move_order_)
      if (from == at && to != path) reached.insert(at = to);
    const auto bytes = [&](const std::string &revision, const std::string &at) {
      return git_.run({"cat-file", "blob", revision + ":" + at}).out;
    };
    const std::string here = bytes(holder, path);
    return std::any_of(reached.begin(), reached.end(), [&](const std::string &at) { return is_file(base, at); }) &&
           std::none_of(reached.begin(), reached.end(),
                        [&](const std::string &at) { return is_file("HEAD", at) || is_file(other, at); }) &&
           std::none_of(reached.begin(), reached.end(),
                        [&](const std::string &at) { return is_file(base, at) && bytes(base, at) == here; });
  }

  // A name renamed in letter case on this branch and made the other kind on another: a file
  // there becomes a folder of its name (the folder holding it moved with the move call below a
  // new folder of the file's name, or the file swapped for a folder holding a new file), or a
  // folder becomes a file. Then switches each way, each over an edit of the user's of a file
  // both branches hold alike, which git carries; the trees and the status are compared after
  // each, and the user commits the edit on the branch it came to.
  void case_kinds_step() {
    if (branches_.size() < 2 || !settle()) return;
    const auto roll = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(case_kinds_random_); };
    std::string other;
    do other = branches_[roll(branches_.size())];
    while (other == current_);
    const std::string here = current_;
    const auto going = [&] { return !failed() && !stopped_; };
    const std::vector<std::string> files = tracked(present());
    if (files.empty()) return;
    const std::string file = files[roll(files.size())];
    const std::size_t slash = file.rfind('/');
    const bool folder = slash != std::string::npos && roll(3) == 0;
    const std::string name = folder ? file.substr(0, slash) : file;
    // Names the other branch spells in another case are left alone: the step makes its own.
    const Tree there_before = tree_of(other);
    for (const auto &[path, what] : there_before)
      if (lower(path) == lower(name) && path != name) return;
    // Now and then the file keeps its name here and is edited instead, so that a merge later
    // meets the other kind there with an edit of the file, not a rename.
    const bool edited_here = !folder && roll(4) == 0;
    if (edited_here) {
      note("edit before the other kind there " + name);
      edit_text(name);
    } else if (!rename_in_case(name, files)) {
      return;
    }
    if (!commit_both(edited_here ? "an edit before the other kind there" : "a name renamed in case") || !going()) return;
    switch_to(other);
    if (!going()) return;
    const Tree tree = git_tree();
    const auto found = tree.find(name);
    if (found == tree.end()) return;
    if (found->second == "d") {
      note("swap folder for file there " + name);
      for (const fs::path &root : roots()) fs::remove_all(root / fs::u8path(name));
      put(name, text_lines(2));
    } else if (const std::size_t up = name.rfind('/'); up != std::string::npos && roll(3) != 0) {
      // The folder goes below a new folder of its own name and the file's: `src/Data.bin` is
      // then `src/Data.bin/Data.bin`.
      const std::string holder = name.substr(0, up), aside = holder + " aside";
      if (!can_make(aside)) return;
      if (!stage_the_move(holder, aside) || !going()) return;
      if (!stage_the_move(aside, name) || !going()) return;
      ++counts["folders moved below a new folder of a file's name"];
    } else {
      note("swap file for folder there " + name);
      for (const fs::path &root : roots()) fs::remove(root / fs::u8path(name));
      put(name + "/inner.txt", text_lines(2));
    }
    if (!commit_both("there, the other kind") || !going()) return;
    ++counts[edited_here ? "files edited here and made the other kind there" : "names renamed in case here and made the other kind there"];
    for (const std::string &target : {here, other}) {
      const std::string path = alike_file(target, name);
      if (!path.empty()) {
        note("edit before switching (git keeps it) " + path);
        const auto bytes = file_bytes(git_.root() / fs::u8path(path));
        put(path, std::string(bytes.begin(), bytes.end()) + "the user's work at step " + std::to_string(log_.size()) + "\n");
      }
      switch_to(target);
      if (!going()) return;
      compare_status();
      if (!going()) return;
      if (!path.empty() && !commit_both("the work kept across a switch")) return;
      if (!going()) return;
    }
  }
  // A file's tree of a commit of git: path to "d" for a folder, else mode and blob.
  Tree tree_of(const std::string &revision) const {
    Tree out;
    for (const auto &[path, what] : blobs_of(revision)) {
      out[path] = what;
      for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        out[path.substr(0, slash)] = "d";
    }
    return out;
  }
  // A file the current commit and `target` hold alike, on disk as committed, spelled alike on
  // both and away from `name` in any case; empty when there is none.
  std::string alike_file(const std::string &target, const std::string &name) {
    const std::map<std::string, std::string> here = blobs_of("HEAD"), there = blobs_of(target);
    std::map<std::string, std::set<std::string>> spellings;
    for (const auto *side : {&here, &there})
      for (const auto &[path, blob] : *side) {
        spellings[lower(path)].insert(path);
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
          spellings[lower(path.substr(0, slash))].insert(path.substr(0, slash));
      }
    std::vector<std::string> alike;
    for (const auto &[path, blob] : here) {
      const auto found = there.find(path);
      if (found == there.end() || found->second != blob || side_file_name(path)) continue;
      const std::string l = lower(path), n = lower(name);
      if (l == n || below(l, n) || below(n, l)) continue;
      bool one = spellings[l].size() == 1;
      for (std::size_t slash = path.find('/'); one && slash != std::string::npos; slash = path.find('/', slash + 1))
        one = spellings[lower(path.substr(0, slash))].size() == 1;
      std::error_code error;
      if (one && fs::is_regular_file(fs::symlink_status(library_.root() / fs::u8path(path), error)) &&
          fs::is_regular_file(fs::symlink_status(git_.root() / fs::u8path(path), error)))
        alike.push_back(path);
    }
    if (alike.empty()) return std::string();
    return alike[std::uniform_int_distribution<std::size_t>(0, alike.size() - 1)(case_kinds_random_)];
  }

  // Names that differ only in letter case on the two sides of a merge: another branch renames a
  // file or the folder holding it in case, or adds a name that this branch then adds in another
  // case with other bytes; this branch edits, deletes or moves (with the move call) what the
  // other renamed. Then the merge, status, a commit, and a switch to the other branch.
  void case_sides_step() {
    if (branches_.size() < 2 || !settle()) return;
    std::string other;
    do other = branches_[pick(branches_.size())];
    while (other == current_);
    const std::string here = current_;
    const auto going = [&] { return !failed() && !stopped_; };
    switch_to(other);
    if (!going()) return;
    const std::vector<std::string> files = tracked(present());
    std::string renamed, added;  // there: what was renamed in case, at its old spelling; the name added
    if (!files.empty() && pick(3) != 0) {
      const std::string file = files[pick(files.size())];
      const std::size_t slash = file.rfind('/');
      const std::string from = slash != std::string::npos && pick(2) == 0 ? file.substr(0, slash) : file;
      if (rename_in_case(from, files)) renamed = from;
    }
    if (renamed.empty()) {
      const std::string path = some_path();
      if (!can_make(path) || in_other_case(path).empty()) return;
      write_text(path);
      added = path;
    }
    if (!commit_both("there, names in another case") || !going()) return;
    switch_to(here);
    if (!going()) return;
    const Tree tree = git_tree();
    if (!added.empty()) {
      const std::string variant = in_other_case(added);
      if (can_make(variant)) pick(2) == 0 ? write_text(variant) : write_binary(variant);
    } else if (const auto found = tree.find(renamed); found != tree.end()) {
      const bool folder = found->second == "d";
      std::vector<std::string> inside;
      for (const std::string &file : tracked(present()))
        if (file == renamed || below(file, renamed)) inside.push_back(file);
      switch (pick(3)) {
        case 0:
          if (!inside.empty()) edit_text(inside[pick(inside.size())]);
          break;
        case 1: remove(renamed); break;
        default: {
          const std::string &into = kFolders[pick(kFolders.size())];
          const std::string name = renamed.substr(renamed.rfind('/') + 1) + " moved";
          const std::string to = into.empty() ? name : into + "/" + name;
          // A name at the length limit takes no suffix.
          if (!inside.empty() && !below(to, renamed) && name.size() <= 255)
            move_staged(folder ? renamed : inside.front(), to);
          break;
        }
      }
    }
    if (!going()) return;
    commit_step();
    if (!going()) return;
    merge_then_switch(other);
  }

  // A file that both branches still hold as their common ancestor has it, moved away on each
  // side to a place of its own (on disk only on one side at least, where it is a deletion and an
  // addition; with the move call or on disk on the other), and a folder holding a new file, or a
  // new file, made in its old name on each side (now and then on one only); then the merge, which
  // the walk compares and aborts, or settles and commits, as any other, a status, a commit and a
  // switch to the other branch. Every choice of the step comes from a stream of its own, and the
  // other streams are where they were once it is done.
  void moved_away_step() {
    on_streams_of(moved_away_random_, [this] { moved_away_on_both_sides(); });
  }
  // Runs `step` with the walk's streams seeded from `own`, then puts them back where they were.
  template <typename Step>
  void on_streams_of(std::mt19937 &own, Step step) {
    const std::array<std::mt19937, 5> saved = {random_, shapes_random_, case_sides_random_, work_random_, abort_random_};
    for (std::mt19937 *stream : {&random_, &shapes_random_, &case_sides_random_, &work_random_, &abort_random_})
      stream->seed(own());
    step();
    random_ = saved[0];
    shapes_random_ = saved[1];
    case_sides_random_ = saved[2];
    work_random_ = saved[3];
    abort_random_ = saved[4];
  }
  // The paths a NUL-separated list of git's holds.
  static std::vector<std::string> nul_separated(const std::string &out) {
    std::vector<std::string> paths;
    for (std::size_t at = 0, end; at < out.size(); at = end + 1) {
      end = out.find('\0', at);
      if (end == std::string::npos) end = out.size();
      if (end > at) paths.push_back(out.substr(at, end - at));
    }
    return paths;
  }
  // The paths of the files (not links or submodules) a commit of git's holds.
  std::set<std::string> files_of_commit(const std::string &commit) const {
    std::set<std::string> files;
    for (const std::string &entry : nul_separated(git_.run({"ls-tree", "-r", "-z", commit}).out)) {
      const std::size_t tab = entry.find('\t');
      if (tab != std::string::npos && entry.rfind("100", 0) == 0) files.insert(entry.substr(tab + 1));
    }
    return files;
  }
  // Another branch, in a random order, that shares files of a common ancestor with this one
  // and is not merged here already, with those files; no files where no branch does.
  std::pair<std::string, std::vector<std::string>> other_sharing_files() {
    std::vector<std::string> others;
    for (const std::string &name : branches_)
      if (name != current_) others.push_back(name);
    std::shuffle(others.begin(), others.end(), random_);
    for (const std::string &name : others)
      if (std::vector<std::string> files = kept_on_both_sides(name); !files.empty()) return {name, std::move(files)};
    return {};
  }
  // Whether a tracked file (not a folder or a link) stands at `path` in the library's tree.
  bool standing(const std::string &path) const {
    return tracked_.count(path) && fs::is_regular_file(fs::symlink_status(library_.root() / fs::u8path(path)));
  }
  // The files of the one common ancestor of this branch and `other` that both branches still
  // hold, edited or not, tracked and standing as files here; none where `other` is merged here
  // already or the branches have more than one common ancestor.
  std::vector<std::string> kept_on_both_sides(const std::string &other) {
    std::vector<std::string> candidates;
    if (git_.run({"merge-base", "--is-ancestor", other, "HEAD"}).status == 0) return candidates;
    const std::string bases = git_.run({"merge-base", "--all", "HEAD", other}).out;
    if (std::count(bases.begin(), bases.end(), '\n') != 1) return candidates;
    const std::string base = bases.substr(0, bases.find('\n'));
    const std::set<std::string> there = files_of_commit(other), here_files = files_of_commit("HEAD");
    for (const std::string &path : files_of_commit(base)) {
      if (!there.count(path) || !here_files.count(path) || !tracked_.count(path) || side_file_name(path) ||
          !fs::is_regular_file(fs::symlink_status(library_.root() / fs::u8path(path))))
        continue;
      candidates.push_back(path);
    }
    return candidates;
  }
  void moved_away_on_both_sides() {
    if (branches_.size() < 2 || !settle()) return;
    std::string other;
    do other = branches_[pick(branches_.size())];
    while (other == current_);
    const std::string here = current_;
    const auto going = [&] { return !failed() && !stopped_; };
    const std::vector<std::string> candidates = kept_on_both_sides(other);
    std::string file;
    if (!candidates.empty()) {
      file = candidates[pick(candidates.size())];
      note("a file moved away on both sides, its name taken: " + file);
      switch_to(other);
    } else {
      // None: a new file here, and a new branch from here, which holds it as its ancestor does.
      if (branches_.size() >= kBranches.size()) return;
      file = some_path();
      if (!can_make(file)) return;
      note("a file moved away on both sides, its name taken: " + file);
      write_text(file);
      if (!commit_both("a file to move away") || !going()) return;
      branch_step();
      if (current_ == here) return;
      other = current_;
    }
    // Which side moves on disk only: both, only there, or only here.
    const std::size_t on_disk = pick(3);
    if (!going() || !move_away_and_take_the_name(file, on_disk != 2) || !going()) return;
    const std::string there_to = moved_away_to_;
    if (!commit_both("there, a file moved away and its name taken") || !going()) return;
    switch_to(here);
    if (!going() || !move_away_and_take_the_name(file, on_disk != 1, &there_to) || !going()) return;
    if (!commit_both("here, a file moved away and its name taken") || !going()) return;
    ++counts["files moved away on both sides, their names taken"];
    merge_then_switch(other);
  }
  // The other side moves a file of the common ancestor away (with the move call, to a place
  // neither branch holds, or with its folder into a new folder named as the file, made where the
  // folder was); this side deletes the file and makes it anew with the same bytes, another file
  // by its identity that the merge meets unchanged. The merge takes it along with the move, and
  // what it stages must be the tree it leaves, whatever the user does while it is in progress
  // and after its abort.
  void made_anew_step() {
    on_streams_of(made_anew_random_, [this] { moved_there_made_anew_here(); });
  }
  void moved_there_made_anew_here() {
    if (branches_.size() < 2 || !settle()) return;
    std::string other;
    do other = branches_[pick(branches_.size())];
    while (other == current_);
    const std::string here = current_;
    const auto going = [&] { return !failed() && !stopped_; };
    const std::vector<std::string> candidates = kept_on_both_sides(other);
    if (candidates.empty()) return;
    const std::string file = candidates[pick(candidates.size())];
    const auto bytes = file_bytes(library_.root() / fs::u8path(file));
    const std::string kept(bytes.begin(), bytes.end());
    note("a file moved there, made anew here with the same bytes: " + file);
    switch_to(other);
    if (!going() || !tracked_.count(file) || !fs::is_regular_file(fs::symlink_status(library_.root() / fs::u8path(file))))
      return switch_to(here);
    const std::size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : file.substr(0, slash);
    bool moved = false;
    if (!folder.empty() && pick(2) == 0) {
      // The folder into a new folder named as the file: the file lands below its own old name.
      const std::string aside = folder + " aside", into = folder + "/" + file.substr(slash + 1);
      if (can_make(aside) && !fs::exists(library_.root() / fs::u8path(aside)))
        moved = stage_the_move(folder, aside) && going() && stage_the_move(aside, into);
    } else {
      // To a place neither branch holds, so that the move itself meets nothing there.
      const auto free = [&](const std::string &to) {
        return to != file && !below(to, file) && lower(to) != lower(file) && can_make(to) &&
               !fs::exists(fs::symlink_status(library_.root() / fs::u8path(to))) &&
               git_.run({"cat-file", "-e", here + ":" + to}).status != 0;
      };
      std::string to = some_path();
      if (!free(to)) {
        const std::string &into = kFolders[pick(kFolders.size())];
        const std::string name = file.substr(slash == std::string::npos ? 0 : slash + 1) + " moved";
        to = into.empty() ? name : into + "/" + name;
      }
      if (to.size() - (to.rfind('/') == std::string::npos ? 0 : to.rfind('/') + 1) <= 255 && free(to))
        moved = stage_the_move(file, to);
    }
    if (!going()) return;
    if (!moved) return switch_to(here);
    if (!commit_both("there, a file moved away") || !going()) return;
    switch_to(here);
    if (!going()) return;
    remove(file);
    if (!commit_both("here, a file deleted") || !going()) return;
    note("write the same bytes again " + file);
    put(file, kept);
    if (!commit_both("here, the file made anew with the same bytes") || !going()) return;
    ++counts["files moved there, made anew here with the same bytes"];
    merge_then_switch(other);
  }
  // A file of the common ancestor of two branches that one of them replaces by another file of
  // its name spelled in another case: the file deleted, then a new file written there or another
  // tracked file moved there (with the move call or on disk), in the same commit or the next;
  // now and then its folder renamed in case first, or a folder of the new spelling in place of
  // the file. The other branch edits the file, deletes it, moves it away, changes its mode,
  // renames it in case, moves it away and makes a file of its folder's name, or leaves it alone.
  // Then the merge of either into the other, a status, a commit and a switch to the other branch.
  void replaced_in_case_step() {
    on_streams_of(replaced_in_case_random_, [this] { replaced_in_its_name_in_another_case(); });
  }
  void replaced_in_its_name_in_another_case() {
    if (branches_.size() < 2 || !settle()) return;
    const auto [other, candidates] = other_sharing_files();
    if (candidates.empty()) return;
    const std::string here = current_;
    const auto going = [&] { return !failed() && !stopped_; };
    const std::string file = candidates[pick(candidates.size())];
    if (in_other_case(file).empty()) return;
    // Which branch replaces the file; the merge brings `other` into `here` either way.
    const bool replaced_there = pick(2) == 0;
    const std::string replacing = replaced_there ? other : here, changing = replaced_there ? here : other;
    note("a file replaced in its name in another case on " + replacing + ": " + file);
    if (replacing != current_) switch_to(replacing);
    if (!going()) return;
    if (!standing(file)) return switch_to(here);
    const std::size_t slash = file.rfind('/');
    std::string now = file;  // the file's path once its folder is renamed in case
    if (slash != std::string::npos && pick(4) == 0) {
      const std::string folder = file.substr(0, slash);
      if (rename_in_case(folder, tracked(present()))) {
        if (!commit_both("a folder renamed in case before a file in it is replaced") || !going()) return;
        now = in_other_case(folder) + file.substr(slash);
        ++counts["folders renamed in case before a file in them is replaced in its name"];
      }
    }
    if (!standing(now)) return switch_to(here);
    const std::string variant = in_other_case(now);
    remove(now);
    const bool one_commit = pick(2) == 0;
    if (!one_commit && (!commit_both("a file deleted before its name is taken in another case") || !going())) return;
    // The new spelling is free once the deletion is committed; in the same commit, the deleted
    // file still stands in the staged state under the old one, which the new file replaces.
    tracked_.erase(now);
    const bool free = can_make(variant);
    bool taken = false;
    bool found_by_the_scan = false;  // a file the commit's scan finds in the name, not a move call's
    if (free) {
      std::vector<std::string> others;
      for (const std::string &path : tracked(present()))
        if (lower(path) != lower(now) && !below(variant, path)) others.push_back(path);
      switch (pick(5)) {
        case 0:
          if (!others.empty()) {
            taken = stage_the_move(others[pick(others.size())], variant);
            if (taken) ++counts["files moved with the move call into a deleted file's name in another case"];
            break;
          }
          [[fallthrough]];
        case 1:
          if (!others.empty()) {
            const std::string from = others[pick(others.size())];
            note("move on disk " + from + " -> " + variant);
            rename_both(from, variant);
            taken = found_by_the_scan = true;
            ++counts["files moved on disk into a deleted file's name in another case"];
            break;
          }
          [[fallthrough]];
        case 2:
          note("write a folder in a deleted file's name in another case " + variant);
          put(variant + "/inner.txt", text_lines(2));
          taken = true;
          ++counts["folders made in a deleted file's name in another case"];
          break;
        default:
          pick(3) == 0 ? write_binary(variant) : write_text(variant);
          taken = found_by_the_scan = fs::exists(fs::symlink_status(library_.root() / fs::u8path(variant)));
          if (taken) ++counts["files written in a deleted file's name in another case"];
          break;
      }
    }
    if (one_commit) tracked_.insert(now);
    // In the same commit the scan finds the file in the deleted one's name, one node whatever its
    // case, and stages that node renamed in case with the new bytes. Where move calls made the
    // node, it is still theirs: the rename goes with them (see the list at the top).
    if (one_commit && found_by_the_scan && moved_to_.count(now)) {
      note_moved(now, variant, now);
      moves_.emplace(now, variant);
    }
    if (!going()) return;
    // Where nothing took the name, a deletion committed already leaves nothing to commit.
    if ((taken || one_commit) &&
        (!commit_both(taken ? "a file replaced in its name in another case" : "a file deleted") || !going()))
      return;
    switch_to(changing);
    if (!going()) return;
    if (standing(file)) {
      const std::size_t up = file.rfind('/');
      switch (pick(7)) {
        case 0: edit_text(file); break;
        case 1: remove(file); break;
        case 2: {
          const std::string &into = kFolders[pick(kFolders.size())];
          const std::string name = file.substr(up == std::string::npos ? 0 : up + 1) + " moved";
          const std::string to = into.empty() ? name : into + "/" + name;
          if (name.size() <= 255 && !below(to, file) && lower(to) != lower(file)) move_staged(file, to);
          break;
        }
        case 3: chmod(file); break;
        case 4: rename_in_case(file, tracked(present())); break;
        case 5: {
          // The file moved out of its folder, and the folder, with what else it holds, replaced by
          // a file of its name.
          if (up == std::string::npos) break;
          const std::string folder = file.substr(0, up);
          const std::string to = file.substr(up + 1) + " moved";
          if (!can_make(to) || !stage_the_move(file, to) || !going()) break;
          note("swap folder for file " + folder);
          for (const fs::path &root : roots()) fs::remove_all(root / fs::u8path(folder));
          put(folder, text_lines(2));
          ++counts["folders made a file where the other side replaced a file in them in another case"];
          break;
        }
        default: break;
      }
    }
    if (!going()) return;
    commit_step();
    if (!going()) return;
    if (current_ != here) switch_to(here);
    if (!going()) return;
    ++counts["files replaced in their names in another case"];
    merge_then_switch(other);
  }
  // A file of the common ancestor of two branches that one of them moves away (with the move call
  // or on disk), moving another tracked file into its old name spelled in another case (with the
  // move call or on disk too), in the same commit or the next. The other branch edits the file,
  // deletes it, moves it away (with the move call or on disk), changes its mode or leaves it
  // alone. Then the merge of either into the other, a status, a commit and a switch.
  void moved_into_step() {
    on_streams_of(moved_into_random_, [this] { moved_into_a_moved_files_name(); });
  }
  void moved_into_a_moved_files_name() {
    if (branches_.size() < 2 || !settle()) return;
    const auto [other, candidates] = other_sharing_files();
    if (candidates.empty()) return;
    const std::string here = current_;
    const auto going = [&] { return !failed() && !stopped_; };
    const std::string file = candidates[pick(candidates.size())];
    const std::string variant = in_other_case(file);
    if (variant.empty()) return;
    // Which branch moves the file; the merge brings `other` into `here` either way.
    const bool moved_there = pick(2) == 0;
    const std::string moving = moved_there ? other : here, changing = moved_there ? here : other;
    note("a file moved away and another moved into its name in another case on " + moving + ": " + file);
    if (moving != current_) switch_to(moving);
    if (!going()) return;
    if (!standing(file)) return switch_to(here);
    const std::string away = some_path();
    if (lower(away) == lower(file) || lower(away) == lower(variant) || below(away, file) || !can_make(away))
      return switch_to(here);
    const bool away_on_disk = pick(2) == 0;
    if (away_on_disk) {
      note("move on disk " + file + " -> " + away);
      rename_both(file, away);
    } else if (!stage_the_move(file, away) || !going()) {
      return;
    }
    const bool one_commit = pick(2) == 0;
    if (!one_commit && (!commit_both("a file moved away before another is moved into its name in another case") ||
                        !going()))
      return;
    // Moved on disk and not yet committed, the file still stands in the staged state under its
    // old name, which the arriving file takes.
    const bool held = one_commit && away_on_disk;
    if (held) tracked_.erase(file);
    std::vector<std::string> arriving;
    for (const std::string &path : tracked(present()))
      if (lower(path) != lower(file) && path != away && !below(variant, path) && !below(away, path))
        arriving.push_back(path);
    bool by_the_scan = false;  // the arrival is found by the commit's scan, not a move call's
    if (!arriving.empty() && can_make(variant)) {
      const std::string from = arriving[pick(arriving.size())];
      if (pick(2) == 0) {
        if (!stage_the_move(from, variant) || !going()) return;
        ++counts["files moved with the move call into a moved file's name in another case"];
      } else {
        note("move on disk " + from + " -> " + variant);
        rename_both(from, variant);
        by_the_scan = true;
        ++counts["files moved on disk into a moved file's name in another case"];
      }
    }
    if (held) tracked_.insert(file);
    // The commit's scan finds the arriving file in the name of the one moved on disk, one node
    // whatever its case; where move calls made that node, it stays theirs (see the list at the top).
    if (held && by_the_scan && moved_to_.count(file)) {
      note_moved(file, variant, file);
      moves_.emplace(file, variant);
    }
    commit_step();
    if (!going()) return;
    switch_to(changing);
    if (!going()) return;
    if (standing(file)) {
      const std::size_t up = file.rfind('/');
      const std::string &into = kFolders[pick(kFolders.size())];
      const std::string name = file.substr(up == std::string::npos ? 0 : up + 1) + " moved";
      const std::string to = into.empty() ? name : into + "/" + name;
      const bool movable = name.size() <= 255 && !below(to, file) && lower(to) != lower(file) && can_make(to);
      switch (pick(6)) {
        case 0: edit_text(file); break;
        case 1: remove(file); break;
        case 2:
          if (movable) move_staged(file, to);
          break;
        case 3:
          if (movable) {
            note("move on disk " + file + " -> " + to);
            rename_both(file, to);
          }
          break;
        case 4: chmod(file); break;
        default: break;
      }
    }
    if (!going()) return;
    commit_step();
    if (!going()) return;
    if (current_ != here) switch_to(here);
    if (!going()) return;
    ++counts["files moved away with another moved into their names in another case"];
    merge_then_switch(other);
  }
  // A file of the common ancestor of two branches moved out of its folder on one of them (with
  // the move call or on disk) and the folder deleted there with all it held, in the same commit
  // or the next; the other branch deletes the file and writes a new one in its name in another
  // case, in the same commit or the next. Then the merge of either into the other, a status, a
  // commit and a switch.
  void folder_left_step() {
    on_streams_of(folder_left_random_, [this] { moved_out_of_a_folder_deleted_there(); });
  }
  void moved_out_of_a_folder_deleted_there() {
    if (branches_.size() < 2 || !settle()) return;
    const auto [other, shared] = other_sharing_files();
    std::vector<std::string> candidates;
    for (const std::string &path : shared)
      if (path.find('/') != std::string::npos && !in_other_case(path).empty()) candidates.push_back(path);
    if (candidates.empty()) return;
    const std::string here = current_;
    const auto going = [&] { return !failed() && !stopped_; };
    const auto back = [&] {
      if (going() && current_ != here) switch_to(here);
    };
    const std::string file = candidates[pick(candidates.size())];
    const std::size_t slash = file.rfind('/');
    const std::string folder = file.substr(0, slash), name = file.substr(slash + 1) + " moved";
    const std::string &into = kFolders[pick(kFolders.size())];
    std::string to = into.empty() ? name : into + "/" + name;
    if (below(lower(to), lower(folder))) to = name;
    // Which branch moves the file and deletes its folder; the merge brings `other` into `here`
    // either way.
    const bool moved_there = pick(2) == 0;
    const std::string moving = moved_there ? other : here, writing = moved_there ? here : other;
    note("a file moved out of its folder and the folder deleted on " + moving + ", written anew in another case on " +
         writing + ": " + file);
    if (moving != current_) switch_to(moving);
    if (!going()) return;
    if (!standing(file) || name.size() > 255 || !can_make(to)) return back();
    if (pick(2) == 0) {
      note("move on disk " + file + " -> " + to);
      rename_both(file, to);
    } else if (!stage_the_move(file, to) || !going()) {
      return;
    }
    if (pick(2) == 0 && (!commit_both("a file moved out of its folder") || !going())) return;
    remove(folder);
    if (!commit_both("the folder a file left deleted") || !going()) return;
    switch_to(writing);
    if (!going()) return;
    if (!standing(file)) return back();
    const std::string variant = in_other_case(file);
    remove(file);
    // Deleted in a commit of its own, the file leaves its name free, and the new file is another
    // file; in the same commit, the scan finds the new file in the deleted one's name (one node
    // whatever its case) and stages that node renamed in case with the new bytes.
    const bool one_commit = pick(2) == 0;
    if (!one_commit && (!commit_both("a file deleted before its name is written in another case") || !going())) return;
    tracked_.erase(file);
    const bool free = can_make(variant);
    if (one_commit) tracked_.insert(file);
    if (free) {
      note("write text in a deleted file's name in another case " + variant);
      put(variant, text_lines(2 + pick(3)));
      // Where move calls made the node, it is still theirs: the rename goes with them (see the
      // list at the top).
      if (one_commit && moved_to_.count(file)) {
        note_moved(file, variant, file);
        moves_.emplace(file, variant);
      }
    }
    if ((free || one_commit) &&
        (!commit_both(free ? "a file written anew in its name in another case" : "a file deleted") || !going()))
      return;
    back();
    if (!going()) return;
    ++counts["files moved out of a folder deleted there, written anew in another case here"];
    merge_then_switch(other);
  }
  // Another branch, in a random order, not merged here already, and the files that this branch,
  // that one and each of their common ancestors hold, tracked and standing as files here; none
  // where no branch has such files.
  std::pair<std::string, std::vector<std::string>> other_sharing_files_of_every_base() {
    std::vector<std::string> others;
    for (const std::string &name : branches_)
      if (name != current_) others.push_back(name);
    std::shuffle(others.begin(), others.end(), random_);
    for (const std::string &name : others) {
      if (git_.run({"merge-base", "--is-ancestor", name, "HEAD"}).status == 0) continue;
      std::istringstream bases(git_.run({"merge-base", "--all", "HEAD", name}).out);
      std::vector<std::set<std::string>> holders = {files_of_commit(name)};
      for (std::string base; std::getline(bases, base);)
        if (!base.empty()) holders.push_back(files_of_commit(base));
      if (holders.size() < 2) continue;
      std::vector<std::string> files;
      for (const std::string &path : files_of_commit("HEAD"))
        if (standing(path) && !side_file_name(path) &&
            std::all_of(holders.begin(), holders.end(), [&](const auto &held) { return held.count(path) != 0; }))
          files.push_back(path);
      if (!files.empty()) return {name, std::move(files)};
    }
    return {};
  }
  // A folder of the common ancestor of two branches moved away on one of them (with the move
  // call or on disk, below another folder or beside itself), and in a later commit a new folder
  // made in its old name spelled in another case: a file written there (its name as the moved
  // folder held it, or in another case), a file moved into it (the moved folder's own, back
  // below the new folder, or another; with the move call or on disk), or both. The other branch
  // edits a file under the old spelling, writes a new one there, or both. Then the merge of
  // either into the other, a status, a commit and a switch.
  void respelled_anew_step() {
    on_streams_of(respelled_anew_random_, [this] { folder_moved_away_and_made_anew_in_another_case(); });
  }
  void folder_moved_away_and_made_anew_in_another_case() {
    if (branches_.size() < 2 || !settle()) return;
    const std::string here = current_;
    const auto going = [&] { return !failed() && !stopped_; };
    const auto back = [&] {
      if (going() && current_ != here) switch_to(here);
    };
    // The folders above `path` whose own name can be spelled in another case.
    const auto respellable = [this](const std::string &path) {
      std::vector<std::string> out;
      for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (!in_other_case(path.substr(0, slash)).empty()) out.push_back(path.substr(0, slash));
      return out;
    };
    std::string other, file;
    if (pick(2) == 0) {
      auto sharing = other_sharing_files();
      // Branches that merged each other's work have more than one common ancestor: a file every
      // one of them holds is as good a start here.
      if (sharing.second.empty()) sharing = other_sharing_files_of_every_base();
      std::vector<std::string> candidates;
      for (const std::string &path : sharing.second)
        if (!respellable(path).empty()) candidates.push_back(path);
      if (!candidates.empty()) {
        other = sharing.first;
        file = candidates[pick(candidates.size())];
      }
    }
    if (file.empty()) {
      // A folder of its own, a folder in it now and then, and a new branch from here (or, with
      // every branch made, another branch that merges this one: one this branch holds, or one
      // that git merges with this one cleanly, where there is such a one).
      static const std::vector<std::string> holders = {"Docs", "Notes/parts", "box", "Src/m", "Lib", "Parts/inner"};
      std::string holder;
      for (int tries = 0; tries < 4 && holder.empty(); ++tries) {
        const std::string &above = kFolders[pick(kFolders.size())];
        const std::string &own = holders[pick(holders.size())];
        const std::string first = own.substr(0, own.find('/')), top = above.empty() ? first : above + "/" + first;
        if (can_make(top) && !fs::exists(fs::symlink_status(library_.root() / fs::u8path(top))))
          holder = above.empty() ? own : above + "/" + own;
      }
      if (holder.empty()) return;
      note("write a folder of its own " + holder);
      std::vector<std::string> written;
      for (std::size_t k = 0, count = 1 + pick(3); k < count; ++k) {
        const std::string path = holder + "/" + kNames[pick(kNames.size())];
        if (!can_make(path)) continue;
        write_text(path);
        written.push_back(path);
      }
      if (written.empty() || !commit_both("a folder to move away") || !going()) return;
      file = written[pick(written.size())];
      if (branches_.size() <= kBranches.size()) {
        branch_step();
        if (current_ == here || !going()) return;
        other = current_;
      } else {
        std::vector<std::string> held, clean, others;
        for (const std::string &name : branches_) {
          if (name == here) continue;
          others.push_back(name);
          if (git_.run({"merge-base", "--is-ancestor", name, "HEAD"}).status == 0) held.push_back(name);
          else if (git_.run({"merge-tree", "--write-tree", "--no-messages", "HEAD", name}).status == 0) clean.push_back(name);
        }
        const std::vector<std::string> &from = !held.empty() ? held : !clean.empty() ? clean : others;
        other = from[pick(from.size())];
        switch_to(other);
        if (!going()) return;
        // A merge that stops takes a side, so that it is committed with the folder more often.
        take_side_asked_ = true;
        merge_from(here);
        take_side_asked_ = false;
        if (!going()) return;
        commit_step();
        if (!going()) return;
        if (!standing(file) || !clean_in_git()) return back();
      }
    }
    const std::vector<std::string> folders_above = respellable(file);
    const std::string folder = folders_above[pick(folders_above.size())];
    const std::string respelled = in_other_case(folder), rest = file.substr(folder.size() + 1);
    const std::size_t up = folder.rfind('/');
    const std::string name = folder.substr(up == std::string::npos ? 0 : up + 1);
    const std::string &into = kFolders[pick(kFolders.size())];
    std::string aside = pick(2) == 0 ? folder + " aside" : (into.empty() ? name + " aside" : into + "/aside");
    if (below(lower(aside), lower(folder)) || lower(aside) == lower(folder)) aside = name + " aside";
    // Which branch moves the folder away and makes it anew; the merge brings `other` into `here`
    // either way.
    const bool moved_there = pick(2) == 0;
    const std::string moving = moved_there ? other : here, editing = moved_there ? here : other;
    note("a folder moved away and made anew in another case on " + moving + ", a file under the old spelling on " +
         editing + ": " + file);
    if (moving != current_) switch_to(moving);
    if (!going()) return;
    if (!standing(file) || below(lower(aside), lower(folder)) || !can_make(aside)) return back();
    if (pick(3) == 0) {
      note("move on disk " + folder + " -> " + aside);
      rename_both(folder, aside);
    } else if (!stage_the_move(folder, aside) || !going()) {
      return;
    }
    if (!commit_both("a folder moved away") || !going()) return;
    // What the new folder gets: a new file, a file moved in, or both.
    const std::size_t what = pick(3);
    bool made = false;
    if (what != 1) {
      const std::string variant = in_other_case(rest);
      const std::string path = respelled + "/" + (variant.empty() || pick(2) == 0 ? rest : variant);
      if (can_make(path)) {
        note("write text in a folder made anew in another case " + path);
        put(path, text_lines(2 + pick(3)));
        made = true;
      }
    }
    if (what != 0) {
      // The moved folder's own file back below the new folder, or another file of the tree.
      std::string from = aside + "/" + rest;
      if (pick(2) == 0) {
        const std::vector<std::string> files = tracked(present());
        if (!files.empty()) from = files[pick(files.size())];
      }
      const std::string to = respelled + "/" + (from == aside + "/" + rest ? rest : from.substr(from.rfind('/') + 1));
      if (standing(from) && !below(to, from) && can_make(to)) {
        if (pick(3) == 0) {
          note("move on disk " + from + " -> " + to);
          rename_both(from, to);
          made = true;
        } else if (stage_the_move(from, to)) {
          made = true;
          ++counts["files moved with the move call into a folder made anew in another case"];
        }
        if (!going()) return;
      }
    }
    if (!made) return back();
    if (!commit_both("a folder made anew in another case") || !going()) return;
    switch_to(editing);
    if (!going()) return;
    const bool edit = standing(file) && pick(3) != 0;
    if (edit) edit_text(file);
    // Or the file deleted there: the moving side holds it only below the moved folder, or, moved
    // back, below the new spelling (as it stood there, changed since the base or not).
    const bool deleted = !edit && standing(file) && pick(2) == 0;
    if (deleted) {
      remove(file);
      ++counts["files deleted under a folder's old spelling that the other branch moved away and made anew"];
    }
    if (!edit || pick(2) == 0) write_text(folder + "/" + kNames[pick(kNames.size())]);
    if (clean_in_git()) return back();
    if (!commit_both("a file under a folder's old spelling") || !going()) return;
    back();
    if (!going()) return;
    ++counts["folders moved away and made anew in another case"];
    merge_then_switch(other);
  }

  // A file of the common ancestor of two branches that both change to the same bytes, parting in
  // its executable bit: one of them turns it, or both do, and the other keeps the ancestor's.
  // The same bytes on both sides are no conflict, and the bit a side turned is the merge's. Now
  // and then the bytes are binary, or the file is empty. Then the merge of either into the
  // other, a status, a commit and a switch.
  void two_modes_step() {
    on_streams_of(two_modes_random_, [this] { same_bytes_in_two_modes(); });
  }
  void same_bytes_in_two_modes() {
    if (branches_.size() < 2 || !settle()) return;
    const auto [other, candidates] = other_sharing_files();
    if (candidates.empty()) return;
    const std::string here = current_;
    const auto going = [&] { return !failed() && !stopped_; };
    const std::string file = candidates[pick(candidates.size())];
    std::string base = git_.run({"merge-base", "HEAD", other}).out;
    base = base.substr(0, base.find('\n'));
    const bool executable = git_.run({"ls-tree", base, "--", file}).out.starts_with("100755");
    std::string bytes;
    switch (pick(4)) {
      case 0: {
        bytes = std::string("\x00\xff\xfe", 3);
        for (std::size_t i = 0, size = 16 + pick(200); i < size; ++i) bytes += static_cast<char>(pick(256));
        break;
      }
      case 1: break;
      default: bytes = text_lines(2 + pick(4)); break;
    }
    // Which side turns the bit: this one, the other, or both.
    const std::size_t turning = pick(3);
    const bool turned_there = turning != 0, turned_here = turning != 1;
    note("the same bytes on two branches in two modes " + file + " (turned " +
         (turning == 0 ? "here" : turning == 1 ? "there" : "on both") + ")");
    // A side whose file already holds these bytes in this mode has nothing to commit (an empty
    // file left alone on a side that keeps the bit): the shape already stands there.
    const auto write = [&](bool turned, const std::string &message) {
      const bool wanted = turned ? !executable : executable;
      const fs::path at = git_.root() / fs::u8path(file);
      const auto held = file_bytes(at);
      const bool bit = (fs::status(at).permissions() & fs::perms::owner_exec) != fs::perms::none;
      if (std::string(held.begin(), held.end()) == bytes && bit == wanted) return true;
      put(file, bytes);
      set_executable(file, wanted);
      return commit_both(message);
    };
    switch_to(other);
    if (!going()) return;
    if (!standing(file)) return switch_to(here);
    if (!write(turned_there, "there, the same bytes in a mode of its own") || !going()) return;
    switch_to(here);
    if (!going() || !standing(file)) return;
    if (!write(turned_here, "here, the same bytes in a mode of its own") || !going()) return;
    ++counts["files changed to the same bytes on two branches, in two modes"];
    merge_then_switch(other);
  }

  // A move the merge holds back: the other branch moves a file of the common ancestor with the
  // move call into a new name or into a new folder (now and then editing it there), while this
  // branch, holding the file as the ancestor had it, puts an entry of its own in that name (a new
  // file, another file moved there with the move call, or a folder), or a file in the new
  // folder's name. The merge stops at that name and keeps the moved file in its old place here
  // until the conflict is settled, where git makes the move; a side is then taken.
  void held_back_step() {
    on_streams_of(held_back_random_, [this] { move_held_back(); });
  }
  void move_held_back() {
    if (branches_.size() < 2 || !settle()) return;
    const std::string here = current_;
    const auto going = [&] { return !failed() && !stopped_; };
    std::string other;
    std::vector<std::string> candidates;
    // A branch of its own from here where a name is left, so that the merge meets nothing but
    // this step's work (a side is taken only where every conflict is one of git's); else one
    // the files of whose common ancestor with this one stand here as that ancestor had them.
    const bool own_branch = branches_.size() < kBranches.size() && pick(3) != 0;
    if (own_branch) {
      for (const std::string &path : tracked(present()))
        if (!side_file_name(path)) candidates.push_back(path);
    } else {
      const auto [with, shared] = other_sharing_files();
      other = with;
      std::string base = git_.run({"merge-base", "HEAD", other}).out;
      base = base.substr(0, base.find('\n'));
      for (const std::string &path : shared)
        if (git_.run({"ls-tree", base, "--", path}).out == git_.run({"ls-tree", "HEAD", "--", path}).out)
          candidates.push_back(path);
    }
    if (candidates.empty()) return;
    const std::string file = candidates[pick(candidates.size())];
    const std::string name = file.substr(file.rfind('/') + 1);
    const bool into_folder = pick(3) == 0;
    const std::string &into = kFolders[pick(kFolders.size())];
    const std::string place =
        (into.empty() ? "" : into + "/") + (into_folder ? "held " + std::to_string(pick(100)) : name + " held");
    const std::string to = into_folder ? place + "/" + name : place;
    if (name.size() + 5 > 255 || below(to, file) || !can_make(to)) return;
    note("a move held back by a name taken on " + here + ": " + file + " -> " + to);
    if (own_branch) {
      branch_step();
      if (current_ == here || !going()) return;
      other = current_;
    } else {
      switch_to(other);
    }
    if (!going()) return;
    if (!standing(file) || !can_make(to)) return switch_to(here);
    if (!stage_the_move(file, to) || !going()) return;
    if (pick(2) == 0) edit_text(to);
    if (!commit_both("a file moved into a name the other branch takes") || !going()) return;
    switch_to(here);
    if (!going() || !can_make(place)) return;
    std::vector<std::string> others;
    for (const std::string &path : tracked(present()))
      if (path != file && !below(place, path) && !below(path, file)) others.push_back(path);
    switch (into_folder ? 0 : pick(3)) {
      case 0:
        note("write text " + place);
        put(place, text_lines(2 + pick(4)));
        break;
      case 1:
        if (!others.empty() && stage_the_move(others[pick(others.size())], place)) break;
        if (!going()) return;
        [[fallthrough]];
      default:
        note("write a folder " + place);
        put(place + "/inner.txt", text_lines(2));
        break;
    }
    if (!commit_both("a name taken where the other branch moved a file") || !going()) return;
    ++counts["moves made for the merge to hold back"];
    take_side_asked_ = true;
    merge_then_switch(other);
    take_side_asked_ = false;
  }


  // A folder moved into the name of one of its own files on one branch (`src/lib` is then
  // `src/lib/main.c`, holding `main.c` and the rest): with the move call by way of a name beside
  // it, or on disk, in one commit or two. The other branch renames in case the folder above it,
  // or that file. Then the merge of either into the other, a status, a commit and a switch. The
  // folder is the step's own where a branch name is left: made here, with a new branch from
  // here, so that the merge base holds its files as both branches do; else one of the files the
  // two branches share names the folder and the file.
  void into_own_file_step() {
    on_streams_of(into_own_file_random_, [this] { folder_moved_into_its_own_files_name(); });
  }
  void folder_moved_into_its_own_files_name() {
    if (branches_.size() < 2 || !settle()) return;
    const std::string here = current_;
    const auto going = [&] { return !failed() && !stopped_; };
    const auto back = [&] {
      if (going() && current_ != here) switch_to(here);
    };
    std::string other, file;
    std::map<std::string, std::string> made;  // the step's own files, by path
    if (branches_.size() < kBranches.size() && pick(3) != 0) {
      static const std::vector<std::string> holders = {"lib", "parts", "Box"};
      const std::string &above = kFolders[pick(kFolders.size())];
      const std::string &own = holders[pick(holders.size())];
      const std::string holder = above.empty() ? own : above + "/" + own;
      if (!can_make(holder) || !can_make(holder + " aside")) return;
      std::set<std::string> names;
      for (std::size_t count = 2 + pick(2); names.size() < count;) {
        const std::string &name = kNames[pick(kNames.size())];
        if (in_other_case(name).empty() ||
            std::any_of(names.begin(), names.end(), [&](const std::string &n) { return lower(n) == lower(name); }))
          continue;
        names.insert(name);
      }
      note("write a folder of its own " + holder);
      for (const std::string &name : names) {
        const std::string path = holder + "/" + name, bytes = text_lines(3 + pick(3));
        note("write text " + path);
        put(path, bytes);
        made[path] = bytes;
      }
      if (!commit_both("a folder to move into the name of a file in it") || !going()) return;
      branch_step();
      if (current_ == here || !going()) return;
      other = current_;
      file = std::next(made.begin(), static_cast<long>(pick(made.size())))->first;
    } else {
      const auto [with, shared] = other_sharing_files();
      std::vector<std::string> candidates;
      for (const std::string &path : shared)
        if (path.find('/') != std::string::npos) candidates.push_back(path);
      if (candidates.empty()) return;
      other = with;
      file = candidates[pick(candidates.size())];
    }
    const std::size_t slash = file.rfind('/');
    const std::string holder = file.substr(0, slash), aside = holder + " aside";
    // Which branch moves the folder; the merge brings `other` into `here` either way.
    const bool moved_there = pick(2) == 0;
    const std::string moving = moved_there ? other : here, renaming = moved_there ? here : other;
    note("a folder moved into the name of a file in it on " + moving + ", renamed in case on " + renaming + ": " + file);
    if (moving != current_) switch_to(moving);
    if (!going()) return;
    if (!standing(file) || !can_make(aside)) return back();
    const bool on_disk = pick(3) == 0;
    const bool two_commits = pick(2) == 0;
    for (const auto &[from, to] : {std::pair{holder, aside}, std::pair{aside, file}}) {
      if (on_disk) {
        note("move on disk " + from + " -> " + to);
        rename_both(from, to);
      } else if (!stage_the_move(from, to) || !going()) {
        return;
      }
      if (from == holder && two_commits && (!commit_both("a folder moved aside") || !going())) return;
    }
    if (!commit_both("a folder moved into the name of a file in it") || !going()) return;
    switch_to(renaming);
    if (!going()) return;
    const std::size_t up = holder.rfind('/');
    const std::string renamed = up != std::string::npos && pick(2) == 0 ? holder.substr(0, up) : file;
    const bool respelled = standing(file) && rename_in_case(renamed, tracked(present()));
    if (respelled && (!commit_both(renamed == file ? "a file renamed in case" : "a folder renamed in case") || !going()))
      return;
    back();
    if (!going()) return;
    ++counts["folders moved into the name of a file in them, renamed in case there"];
    // The step's own files are the base's nodes on both sides, moved by the calls on one and
    // renamed in case on the other, their bytes as the base has them: a conflict of one of them
    // lays the base's bytes beside it.
    if (!on_disk && respelled)
      for (const auto &[path, bytes] : made) {
        base_side_files_[lower(path)] = bytes;
        base_side_files_[lower(file + path.substr(holder.size()))] = bytes;
      }
    merge_then_switch(other);
  }
  // `file` moved to a new place, on disk only or with the move call, sometimes edited there; a
  // folder with a new file in it, or a new file, made in its old name (now and then nothing).
  // With tree shapes, now and then to the place the other side moved it to (`same_place`), so
  // that the two sides' arrivals meet at one path. Whether the file was there to move.
  bool move_away_and_take_the_name(const std::string &file, bool on_disk, const std::string *same_place = nullptr) {
    if (!tracked_.count(file) || !fs::is_regular_file(fs::symlink_status(library_.root() / fs::u8path(file))))
      return false;
    std::string to = some_path();
    if (to == file || below(to, file) || lower(to) == lower(file) || !can_make(to)) {
      const std::string &into = kFolders[pick(kFolders.size())];
      const std::string name = file.substr(file.rfind('/') + 1) + " moved";
      to = into.empty() ? name : into + "/" + name;
      if (to == file || below(to, file) || name.size() > 255 || !can_make(to)) return false;
    }
    if (same_place && tree_shapes_ && std::uniform_int_distribution<int>(0, 3)(shapes_random_) == 0 &&
        !same_place->empty() && *same_place != file && !below(*same_place, file) && lower(*same_place) != lower(file) &&
        can_make(*same_place)) {
      to = *same_place;
      ++counts["files moved away to one place on both sides"];
    }
    moved_away_to_ = to;
    if (on_disk) {
      note("move on disk " + file + " -> " + to);
      rename_both(file, to);
    } else if (!stage_the_move(file, to)) {
      return false;
    }
    if (pick(4) == 0) edit_text(to);
    switch (pick(5)) {
      case 0:
      case 1: {
        const std::string inner = file + "/" + kNames[pick(kNames.size())];
        note("write text in a folder made where the move left " + inner);
        put(inner, text_lines(2 + pick(3)));
        break;
      }
      case 2:
      case 3:
        note("write text where the move left " + file);
        put(file, text_lines(3));
        break;
      default: break;
    }
    return true;
  }

  void merge_step() {
    if (branches_.size() < 2 || !settle()) return;
    std::string other;
    do other = branches_[pick(branches_.size())];
    while (other == current_);
    merge_from(other);
  }
  // The end of the steps that shape both sides of a merge: the merge of `other` here, a status,
  // a commit, and a switch to `other`; nothing more once the walk has failed or stopped.
  void merge_then_switch(const std::string &other) {
    const auto going = [&] { return !failed() && !stopped_; };
    merge_from(other);
    if (!going()) return;
    compare_status();
    if (!going()) return;
    commit_step();
    if (!going()) return;
    switch_to(other);
  }
  // Both trees as they stand before each merge (refused ones too), the last one kept: a merge
  // that fails or leaves a tree that differs can then be made again by hand from there.
  void keep_before_merge() const {
    if (const char *before = std::getenv("DRAV_DIFFERENTIAL_KEEP_BEFORE_MERGE"); before && *before) {
      std::error_code ignored;
      fs::remove_all(before, ignored);
      keep(before);
    }
  }
  void merge_from(const std::string &other) {
    const std::map<std::string, std::string> base_side_files = std::exchange(base_side_files_, {});
    // Already merged: not asked (see the list at the top).
    if (git_.run({"merge-base", "--is-ancestor", other, "HEAD"}).status == 0) return;
    note("merge " + other + " into " + current_);
    ++counts["merges"];
    const std::string bases = git_.run({"merge-base", "--all", "HEAD", other}).out;
    const bool two_bases = std::count(bases.begin(), bases.end(), '\n') > 1;
    const Tree before = files_of(library_.root());
    const auto git_status = [&] { return git_.run({"status", "--porcelain=v1", "-z", "--untracked-files=all"}).out; };
    const std::string status_before = git_status();
    const GitMerged plain = git_merge(other, GitMode::NoRenames, false);
    const GitMerged renames = git_merge(other, GitMode::Renames, false);
    if (plain.died || renames.died) {
      // Git has no answer for this merge (its own fault, not the library's): the library is not
      // asked either, and the walk goes on from where both stood, which git's merge must have
      // left as it was.
      if (git_status() != status_before || fs::exists(git_.root() / ".git" / "MERGE_HEAD"))
        return fail(std::string("git's merge died ") + (renames.died ? "with" : "without") +
                    " rename detection and left the tree changed");
      note(std::string("  (git's merge died ") + (renames.died ? "with" : "without") +
           " rename detection; not asked of the library)");
      ++counts["merges git's own merge died at, not asked of the library"];
      return;
    }
    Calls calls;
    keep_before_merge();
    const bool spelled_twice_before = names_in_two_cases(read_tree(library_.root()));
    if (calls.failed(library_.merge(calls, other))) return fail("merge failed: " + calls.first_error() + calls.last_logs());
    const bool conflict = !calls.conflicts.empty();
    std::string paths;
    for (const std::string &path : calls.conflicts) paths += " " + path;
    if (spelled_twice_by(spelled_twice_before, "the merge", " (conflicts:" + paths + ")" + calls.last_logs())) return;
    // A conflict of a file whose base the step before knows, one node on both sides, holds the
    // base's bytes in its base side file, wherever the merge names it.
    for (const std::string &path : calls.conflicts) {
      const auto known = base_side_files.find(lower(path));
      const fs::path side = library_.root() / fs::u8path(path + "~base");
      if (known == base_side_files.end() || !fs::is_regular_file(fs::symlink_status(side))) continue;
      const auto bytes = file_bytes(side);
      if (std::string(bytes.begin(), bytes.end()) != known->second)
        return fail("the base side file of the conflict at " + path + " holds " + std::to_string(bytes.size()) +
                    " bytes, not the base's " + std::to_string(known->second.size()) + calls.last_logs());
    }
    if (two_bases && (conflict != plain.conflict || conflict != renames.conflict)) {
      // Two merge bases, which git merges into one before it merges, where the library takes
      // the newer (see the list at the top): the verdicts part ways by design. Both are brought
      // to one outcome and the walk goes on: the library's clean merge is git's merge too, its
      // tree written over what git merged or stopped at; the library's conflicts are given up,
      // as git's merge was.
      if (!conflict) {
        if (!calls.committed) return fail("clean merge not committed");
        const GitMode mode = !renames.conflict ? GitMode::Renames : GitMode::NoRenames;
        return take_up_merge(other, mode, files_of(library_.root()), *calls.committed,
                             "partings taken up: two merge bases (clean here; git stopped)");
      }
      note("  (conflict here, git clean with its merged merge bases:" + paths + ")");
      ++counts["partings taken up: two merge bases (stopped here; git clean)"];
      if (!conflicts_listed(calls.conflicts)) return;
      return undo_merge(false, "a merge undone");
    }
    if (!conflict) {
      if (!calls.committed) return fail("clean merge not committed");
      const Tree ours = files_of(library_.root());
      GitMode mode = GitMode::NoRenames;
      if (!plain.conflict && plain.tree == ours) mode = GitMode::NoRenames;
      else if (!renames.conflict && renames.tree == ours) mode = GitMode::Renames;
      else if (plain.conflict && renames.conflict) {
        // A replacement in another case first: it asks for the rest of git's tree as it is, where
        // the moves followed would take the replaced name for a moved file's and compare it too.
        if (respelled_replacements(other, plain, renames, ours, *calls.committed)) return;
        // A deletion below a folder the other side respelled before the moves followed: it
        // compares the new file's bytes, where the two spellings beside followed moves would
        // leave the folder out of the comparison.
        if (deleted_below_a_folder_respelled_on_the_other_side(other, renames, ours, *calls.committed)) return;
        if (followed_moves(other, plain, renames, ours, *calls.committed)) return;
        if (empty_files_followed(other, renames, ours, *calls.committed)) return;
        if (followed_out_of_a_given_up_name(other, plain, renames, ours, *calls.committed)) return;
      {
        std::string stopped;
        for (const std::string &path : renames.unmerged) stopped += " " + path;
        return fail("merge verdict differs: clean here, git conflict: (git stopped at:" + stopped + ")" + calls.last_logs());
      }
      }
      else if ((!plain.conflict && two_spellings(ours, plain.tree)) ||
               (!renames.conflict && two_spellings(ours, renames.tree))) {
        // Git keeps two folders (or two files) where the branches spell one name in two
        // cases; here the name is one node (see the list at the top). The trees part ways by
        // design: git's merge takes the library's tree, and the walk goes on.
        const GitMode mode = !plain.conflict && two_spellings(ours, plain.tree) ? GitMode::NoRenames : GitMode::Renames;
        note_moves_of_the_merge(ours, mode == GitMode::NoRenames ? plain.tree : renames.tree);
        return take_up_merge(other, mode, ours, *calls.committed, "partings taken up: two spellings in git");
      } else if (!plain.conflict &&
                 deleted_below_a_folder_made_anew_in_another_case(other, plain, ours, *calls.committed)) {
        return;
      } else if (two_bases) {
        // Two merge bases, which git merges into one before it merges (see the list at the
        // top), where the library takes the newer: the trees part ways by design. Git's merge
        // takes the library's tree, and the walk goes on.
        const GitMode mode = !plain.conflict ? GitMode::NoRenames : GitMode::Renames;
        return take_up_merge(other, mode, ours, *calls.committed,
                             "partings taken up: two merge bases (the merged trees differ)");
      } else if (!renames.conflict && moved_beside_a_copy(other, renames, ours, *calls.committed)) {
        return;
      } else if (!renames.conflict && kept_in_the_old_name(other, renames, ours, *calls.committed)) {
        return;
      } else if (plain.conflict && respelled_replacements(other, plain, renames, ours, *calls.committed)) {
        // Git without rename detection stops at a file made anew in another case against the
        // other side's change of its mode, which merges into it here (see the list at the top);
        // git with it follows the old file's bytes to where that side moved them on disk and
        // carries the mode there, leaving the new file's mode alone.
        return;
      } else if (!renames.conflict && mode_in_the_old_name(other, renames, ours, *calls.committed)) {
        return;
      } else if (plain.conflict && followed_where_git_paired_elsewhere(other, plain, ours, *calls.committed)) {
        return;
      } else if (renewed_along_a_move(other, plain, renames, ours, *calls.committed)) {
        return;
      } else if (respelled_alike_in_two_parts(other, plain, renames, ours, *calls.committed)) {
        return;
      } else if (followed_out_of_a_given_up_name(other, plain, renames, ours, *calls.committed)) {
        return;
      } else
        return fail("merged trees differ:\n" + describe_difference(ours, plain.conflict ? renames.tree : plain.tree) + calls.last_logs());
      if (mode == GitMode::Renames && !plain.conflict) ++counts["merges where renames decide"];
      pair_merge(other, mode, *calls.committed, true);
      return;
    }
    if (plain.conflict != renames.conflict) {
      // Git stops only with rename detection, or only without it: the library's identities of
      // files decide, as one of the two does.
      ++counts["merges where renames decide"];
    } else if (!plain.conflict) {
      std::set<std::string> reasons;
      for (const std::string &path : calls.conflicts) {
        const std::string reason = conflict_by_design(path, other, bases, plain.tree, calls.conflicts);
        if (reason.empty())
          return fail("merge verdict differs: conflict here, git clean:" + paths + " (none of the differences by design at " +
                      path + ")" + calls.last_logs());
        reasons.insert(reason);
      }
      std::string list;
      for (const std::string &reason : reasons) {
        ++counts[reason];
        list += (list.empty() ? "" : "; ") + reason;
      }
      note("  (conflict here only, by design:" + paths + ": " + list + ")");
      if (!conflicts_listed(calls.conflicts)) return;
      return undo_merge(false, "a merge undone");
    }
    note("  (conflict in both:" + paths + ")");
    if (!conflicts_listed(calls.conflicts)) return;
    if (!two_bases && !stopped_as_git_stopped(calls.conflicts, plain, renames, other, bases)) return;
    ++counts["conflicts"];
    const GitMode mode = plain.conflict ? GitMode::NoRenames : GitMode::Renames;
    const GitMerged kept = git_merge(other, mode, true);
    if (tree_shapes_ && shape_pick(4) == 0 && !commit_refused_in_conflict(calls.conflicts)) return;
    // Now and then some conflicts are settled by taking a side.
    if (take_sides_ && (std::uniform_int_distribution<int>(0, 2)(sides_random_) == 0 || take_side_asked_) &&
        take_sides(calls.conflicts, kept, other, before))
      return;
    // Sometimes the user edits what the merge wrote cleanly before giving up on it.
    if (pick(2) == 0) {
      const Tree during = files_of(library_.root());
      std::vector<std::string> candidates;
      for (const auto &[path, what] : during) {
        const auto was = before.find(path);
        if (was != before.end() && was->second == what) continue;
        // A file that only a folder's rename of case moved, its bytes and mode the same, is no
        // change of the merge: the abort's rename takes the edit along, where git refuses.
        if (std::any_of(before.begin(), before.end(), [&](const auto &entry) {
              return entry.first != path && lower(entry.first) == lower(path) && entry.second == what;
            }))
          continue;
        if (std::find(calls.conflicts.begin(), calls.conflicts.end(), path) != calls.conflicts.end()) continue;
        if (kept.unmerged.count(path) || path.find('~') != std::string::npos) continue;
        const auto in_git = kept.tree.find(path);
        if (in_git == kept.tree.end() || in_git->second != what) continue;
        // A file at or below a conflict, whatever the letter case (one node here, where git may
        // see another path merged cleanly), is part of that conflict, which the abort gives back.
        // But for one in the other side's folder that the merge laid in the name of this side's
        // file (a conflict there, this side's file beside it): the abort takes that folder away
        // to give the file back, and both refuse over the user's edit in it.
        if (!near_any(path, calls.conflicts) || laid_folder_above(path, calls.conflicts, before) != nullptr)
          candidates.push_back(path);
      }
      if (!candidates.empty()) {
        const std::string path = candidates[pick(candidates.size())];
        const auto bytes = file_bytes(library_.root() / fs::u8path(path));
        const std::string merged(bytes.begin(), bytes.end());
        // Or the user puts a folder of their own in the merged file's place (a file without its
        // executable bit, so that putting it back gives the merge's file again).
        const fs::perms exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
        const bool as_folder =
            pick(3) == 0 && (fs::status(library_.root() / fs::u8path(path)).permissions() & exec) == fs::perms::none;
        // In a folder the merge laid in a file's name, the user may write a file of their own
        // there instead, which the abort would take away with the folder as well.
        const std::string *laid = laid_folder_above(path, calls.conflicts, before);
        std::string users_new;
        if (!as_folder && laid && pick(2) == 0) {
          users_new = *laid + "/the user's new.txt";
          if (fs::exists(fs::symlink_status(library_.root() / fs::u8path(users_new))) ||
              fs::exists(fs::symlink_status(git_.root() / fs::u8path(users_new))))
            users_new.clear();
          // Git refuses only where its own HEAD holds this side's file under the folder's very
          // spelling: where the two differ in case, git merged the folder in beside the file and
          // its abort leaves the user's file alone, while here it is one name and the abort,
          // giving the file back, refuses.
          if (git_.run({"cat-file", "-e", "HEAD:" + *laid}).status != 0) users_new.clear();
        }
        if (!users_new.empty()) {
          note("write a file of the user's in the folder the merge laid in a file's name " + users_new);
          ++counts["files of the user's in a folder a merge laid in a file's name"];
          put(users_new, "the user's own at step " + std::to_string(log_.size()) + "\n");
          Calls refused;
          if (library_.abort_merge(refused) != 1)
            return fail("abort over the user's file " + users_new + " went ahead" + refused.last_logs());
          if (refused.first_error() != "Local modifications prevent synchronization")
            return fail("abort refused with: " + refused.first_error());
          if (!refused.named(users_new)) return fail("the refused abort did not name " + users_new + refused.last_logs());
          git_.run({"update-index", "-q", "--refresh"});
          if (git_.run({"merge", "--abort"}).status == 0) return fail("git aborted over the user's file " + users_new);
          if (!fs::exists(fs::symlink_status(library_.root() / fs::u8path(users_new))))
            return fail("the refused abort took " + users_new + " away");
          ++counts["aborts refused for the user's edits"];
          if (!conflicts_listed(calls.conflicts)) return;
          note("move the user's file " + users_new + " out of the tree");
          for (const fs::path &root : roots()) fs::remove(root / fs::u8path(users_new));
          return undo_merge(true, "merge abort");
        }
        if (laid) ++counts["edits in a folder a merge laid in a file's name"];
        if (as_folder) {
          note("replace by a folder after the merge " + path);
          ++counts["folders put in a merged file's place"];
          for (const fs::path &root : roots()) fs::remove(root / fs::u8path(path));
          put(path + "/inner.txt", "the user's own\n");
          // Half the time a status scan sees the folder first, and keeps it as seen: it stays the
          // user's all the same. (Chosen by the path, so that the walk's draws stay as they were.)
          if (std::hash<std::string>{}(path) % 2 == 0) {
            note("status (scan) over the user's folder");
            Calls seen;
            if (seen.failed(library_.scan(seen))) return fail("scanning status failed: " + seen.first_error());
            ++counts["folders put in a merged file's place seen by a scan"];
          }
        } else {
          note("edit after the merge " + path);
          put(path, merged + "edited after the merge\n");
        }
        Calls refused;
        if (library_.abort_merge(refused) != 1)
          return fail("abort over the user's edit of " + path + " went ahead" + refused.last_logs());
        if (refused.first_error() != "Local modifications prevent synchronization")
          return fail("abort refused with: " + refused.first_error());
        if (!refused.named(path)) return fail("the refused abort did not name " + path);
        if (git_.run({"merge", "--abort"}).status == 0) return fail("git aborted over the user's edit of " + path);
        ++counts["aborts refused for the user's edits"];
        // The user goes on from the refusal as from any other: now and then the merge is
        // settled and committed with the edit in it.
        if (std::uniform_int_distribution<int>(0, 2)(abort_random_) == 0 && settle_and_commit(calls.conflicts, kept))
          return;
        if (failed()) return;
        // Or the status, and the merge made again for that path, which writes the other side's
        // version back where the merge took it whole (git: checkout of the index's version).
        if (!conflicts_listed(calls.conflicts)) return;
        const auto theirs = git_.run({"cat-file", "blob", other + ":" + path});
        // (Not a file in a folder laid in a file's name: that path is part of the conflict there,
        // which no restart of the path alone settles.)
        if (!as_folder && !laid && theirs.status == 0 && theirs.out == merged &&
            std::uniform_int_distribution<int>(0, 1)(abort_random_) == 0) {
          note("restart " + path);
          Calls restarted;
          if (restarted.failed(library_.restart(restarted, {library_.at(path)})))
            return fail("restart failed: " + restarted.first_error() + restarted.last_logs());
          // The path merged cleanly: git's index holds what its merge wrote (checkout -m wants
          // all three versions, which a file one side added lacks).
          if (git_.run({"checkout", "-q", "--", path}).status != 0) return fail("git checkout failed");
          const auto bytes = file_bytes(library_.root() / fs::u8path(path));
          if (std::string(bytes.begin(), bytes.end()) != merged) return fail("the restart did not write back " + path);
          ++counts["merges restarted over the user's edit"];
        } else {
          note("put back " + path);
          if (as_folder)
            for (const fs::path &root : roots()) fs::remove_all(root / fs::u8path(path));
          put(path, merged);
        }
      }
    } else if (std::uniform_int_distribution<int>(0, 1)(abort_random_) == 0) {
      // One to three pieces of work, each on the tree the one before left.
      for (int works = std::uniform_int_distribution<int>(1, 3)(abort_random_); works > 0; --works)
        if (!work_during_merge(before, calls.conflicts, kept)) return;
    }
    undo_merge(true, "merge abort");
  }

  // A merge that stopped in both leaves, outside its conflicts, what git's merge left in one of
  // its two modes (every file's bytes and executable bit), and stops where git stops: each of
  // git's conflicted paths at, below or above one of the library's, and each of the library's
  // near one of git's or a conflict by design (see the list at the top). What stands at and
  // beside a conflict is each one's own form (markers, side files) and is not compared.
  bool stopped_as_git_stopped(const std::vector<std::string> &conflicts, const GitMerged &plain,
                              const GitMerged &renames, const std::string &other, const std::string &bases) {
    const Tree ours = files_of(library_.root());
    std::string report;
    for (const GitMerged *git : {&plain, &renames}) {
      const std::string difference = stopped_otherwise(ours, conflicts, *git, other, bases, false);
      if (difference.empty()) {
        ++counts["conflicted merges compared outside their conflicts"];
        return true;
      }
      std::string stopped;
      for (const std::string &path : git->unmerged) stopped += " " + path;
      report += std::string(git == &plain ? "without" : "with") + " rename detection (git stopped at:" + stopped +
                "):\n" + difference;
    }
    // Only where neither mode holds: conflicts at files an earlier merge moved, as a move call
    // would have (see `note_moves_of_the_merge`).
    for (const GitMerged *git : {&plain, &renames})
      if (stopped_otherwise(ours, conflicts, *git, other, bases, true).empty()) {
        ++counts["conflicted merges compared outside their conflicts"];
        return true;
      }
    return fail("the merge stopped otherwise than git's, " + report), false;
  }
  // How the library's stopped merge differs from git's in one mode; empty where it does not.
  std::string stopped_otherwise(const Tree &ours, const std::vector<std::string> &conflicts, const GitMerged &git,
                                const std::string &other, const std::string &bases, bool merge_moves) {
    std::vector<std::string> stops = conflicts;
    std::set<std::string> git_only;
    for (const std::string &path : git.unmerged) {
      stops.push_back(path);
      if (!near_any(path, conflicts)) git_only.insert(path);
    }
    // Moves are what the caller staged here, guesses of git's: a file or folder moved with the
    // move call, where it went and where it was, is not compared, nor a conflict at or near one
    // (a file moved with the call onto a name the merge base holds carries the other side's
    // change there, where git follows no move onto a name it has and stops at the old place).
    std::vector<std::string> moved(moved_to_.begin(), moved_to_.end());
    for (const auto &[from, to] : moves_) moved.insert(moved.end(), {from, to});
    const auto aside = [&](const std::string &path) {
      if (near_any(path, stops) || near_any(path, moved)) return true;
      const std::string name = lower(path);
      return std::any_of(stops.begin(), stops.end(), [&](const std::string &stop) {
        const std::string side = lower(stop) + "~";
        return name.compare(0, side.size(), side) == 0;
      });
    };
    Tree mine, theirs;
    for (const auto &[path, what] : ours)
      if (!aside(path)) mine.emplace(path, what);
    for (const auto &[path, what] : git.tree)
      if (!aside(path)) theirs.emplace(path, what);
    std::set<std::string> carried;  // the library's conflicts at old names git followed an edit out of
    if (std::count(bases.begin(), bases.end(), '\n') == 1) {
      const std::string base = bases.substr(0, bases.find('\n'));
      for (const auto &[path, what] : Tree(mine)) {
        if (!mode_turned_in_the_old_name(other, base, path, mine, theirs)) continue;
        mine.erase(path);
        theirs.erase(path);
        ++counts["mode changes in the old name of a file git took for moved, beside a conflict"];
      }
      // The same parting seen where git's guess took the file (see `mode_followed_a_guess`):
      // the library's file in the old name, in conflict or not, holds the mode.
      for (const auto &[path, what] : Tree(mine)) {
        if (mode_followed_a_guess(other, base, path, mine, theirs, ours).empty()) continue;
        mine.erase(path);
        theirs.erase(path);
        ++counts["mode changes git took along a move it guessed, beside a conflict"];
      }
      // An edit git took along a move it guessed (see `edit_followed_a_guess`): the library's
      // conflict at the old name stands for it.
      for (const auto &[path, what] : Tree(mine)) {
        const std::string stop = edit_followed_a_guess(other, base, path, mine, theirs, conflicts);
        if (stop.empty()) continue;
        mine.erase(path);
        theirs.erase(path);
        carried.insert(stop);
      }
    }
    // A file of the base deleted on one side below a folder the other made anew in another case,
    // the file moved back into it on disk (see `deleted_below_a_folder_made_anew_in_another_case`):
    // its deletion merges here beside the conflicts elsewhere, where git keeps the file, or stops
    // at it with rename detection.
    const std::set<std::string> made_anew_deleted =
        deleted_below_folders_made_anew(other, git.tree, ours).value_or(std::set<std::string>{});
    for (const std::string &path : made_anew_deleted)
      if (theirs.erase(path)) ++counts["files deleted below a folder made anew in another case, beside a conflict"];
    std::string out;
    if (mine != theirs && !two_spellings(mine, theirs)) out += describe_difference(mine, theirs);
    for (const std::string &path : git_only) {
      if (made_anew_deleted.count(path)) {
        ++counts["files deleted below a folder made anew in another case where git stops, beside a conflict"];
        continue;
      }
      if (!near_any(path, moved) && !guessed_against_a_deletion(other, bases, path, ours) &&
          !made_anew_against_a_mode_change(other, bases, path, ours))
        out += "  git stopped at " + path + " only\n";
    }
    const std::vector<std::string> git_stops(git.unmerged.begin(), git.unmerged.end());
    // A file an earlier merge moved (see `note_moves_of_the_merge`), which git took for that
    // merge's own move, meets the other side's change as a file moved with the call does: the
    // library's conflict at that file, in either of its spellings.
    const auto merge_moved = [&](const std::string &path) {
      return std::any_of(merge_moves_.begin(), merge_moves_.end(), [&](const auto &move) {
        return lower(move.first) == lower(path) || lower(move.second) == lower(path);
      });
    };
    // Git's newer merge (its "ort" strategy, without folder renames, as the walk merges) reports
    // renames two ways that the recursive strategy the walk runs drops where one of them meets a
    // rename of two files into one name: the library's conflict there is git's too. Asked once,
    // lower-cased.
    std::optional<std::set<std::string>> ort_stops;
    const auto stopped_by_ort = [&](const std::string &path) {
      if (!ort_stops) {
        ort_stops.emplace();
        const std::string listed = git_.run({"-c", "merge.renames=true", "-c", "merge.directoryRenames=false",
                                             "merge-tree", "--write-tree", "--name-only", "-z", "HEAD", other})
                                       .out;
        // The merged tree, then each conflicted name, then an empty field before the messages.
        std::istringstream fields(listed);
        std::string field;
        std::getline(fields, field, '\0');
        while (std::getline(fields, field, '\0') && !field.empty()) ort_stops->insert(lower(field));
      }
      return ort_stops->count(lower(path)) > 0;
    };
    int by_merge_moves = 0, by_ort = 0;
    for (const std::string &path : conflicts) {
      if (near_any(path, git_stops) || near_any(path, moved) || carried.count(path) ||
          !conflict_by_design(path, other, bases, git.tree, conflicts).empty())
        continue;
      if (merge_moves && merge_moved(path)) ++by_merge_moves;
      else if (stopped_by_ort(path)) ++by_ort;
      else out += "  stopped at " + path + " here only\n";
    }
    if (out.empty() && by_merge_moves > 0)
      counts["conflicts at a file an earlier merge moved, taken up beside two spellings in git"] += by_merge_moves;
    if (out.empty() && by_ort > 0)
      counts["conflicts git's ort merge reports where its recursive merge drops a rename two ways"] += by_ort;
    if (out.empty() && !carried.empty())
      counts["edits git took along a move on disk it guessed, beside a conflict at the old name"] +=
          static_cast<int>(carried.size());
    return out;
  }

  // Whether git's `revision` holds `path`; its version there ("x:" or "f:" and the bytes); and
  // whether a move call of the walk left or reached `path`, in any letter case.
  bool git_holds(const std::string &revision, const std::string &path) {
    return git_.run({"cat-file", "-e", revision + ":" + path}).status == 0;
  }
  std::string git_version(const std::string &revision, const std::string &path) {
    const bool executable = git_.run({"ls-tree", revision, "--", path}).out.starts_with("100755");
    return std::string(executable ? "x:" : "f:") + git_.run({"cat-file", "blob", revision + ":" + path}).out;
  }
  bool move_call_reached(const std::string &path) const {
    return std::any_of(moves_.begin(), moves_.end(), [&](const auto &move) {
      return lower(move.first) == lower(path) || lower(move.second) == lower(path);
    });
  }

  // Git's guess of a move on disk of a file of the base to `entry` on one side, into which git
  // with rename detection merges the other side's edit of the file at its old name. Here a move
  // on disk is a deletion and an addition (see the list at the top): the edit meets the deletion
  // at the old name, one node whatever its case, a conflict there (under the spelling of a file
  // the moving side put in that name in another case, if it did), and `entry` holds the moving
  // side's own file. Only that is let pass: no move call that reached `entry` (from the old name
  // or any other), the library's file at `entry` as the moving side has it and git's another,
  // the other side's edit of the old name, and the library's conflict there. The conflict;
  // empty otherwise.
  std::string edit_followed_a_guess(const std::string &other, const std::string &base, const std::string &entry,
                                    const Tree &here_tree, const Tree &there_tree, const std::vector<std::string> &conflicts) {
    const auto here = here_tree.find(entry), there = there_tree.find(entry);
    if (here == here_tree.end() || there == there_tree.end() || here->second == there->second ||
        git_holds(base, entry) || move_call_reached(entry))
      return {};
    const bool mine = git_holds("HEAD", entry), theirs = git_holds(other, entry);
    if (mine == theirs) return {};
    const std::string moving = mine ? "HEAD" : other, editing = mine ? other : "HEAD";
    if (git_version(moving, entry) != here->second) return {};
    for (const auto &[from, to] : git_renames(base, moving)) {
      if (to != entry) continue;
      if (moved_on_from(from).count(entry) || git_holds(moving, from) || !git_holds(editing, from) ||
          git_version(editing, from).substr(1) == git_version(base, from).substr(1))
        return {};
      const auto stop = std::find_if(conflicts.begin(), conflicts.end(), [&](const std::string &c) { return lower(c) == lower(from); });
      return stop == conflicts.end() ? std::string() : *stop;
    }
    return {};
  }

  // Git's guess of a rename to `path` of a file of the base that one side moved there on disk,
  // against the other side's deletion of that file (or its move of it with the move call): here
  // this side's move is a deletion and an addition (see the list at the top), and `path` this
  // side's own file, beside the conflicts of a merge that stops elsewhere as well. Only where no
  // move call took a file to `path`, which holds the moving side's version here (what git
  // leaves there, compared with the rest).
  bool guessed_against_a_deletion(const std::string &other, const std::string &bases, const std::string &path,
                                  const Tree &ours) {
    if (std::count(bases.begin(), bases.end(), '\n') != 1) return false;
    const std::string base = bases.substr(0, bases.find('\n'));
    // The library holds the file under its own spelling of a folder both sides hold, which may
    // be this side's where git's is the other's.
    const auto held = [&ours](const std::string &at) {
      return std::find_if(ours.begin(), ours.end(), [&](const auto &entry) { return lower(entry.first) == lower(at); });
    };
    if (git_holds(base, path) || held(path) == ours.end() || move_call_reached(path)) return false;
    const bool mine = git_holds("HEAD", path), theirs = git_holds(other, path);
    if (mine == theirs) return false;
    const std::string moving = mine ? "HEAD" : other, staying = mine ? other : "HEAD";
    if (held(path)->second != git_version(moving, path)) return false;
    for (const auto &[from, to] : git_renames(base, moving)) {
      if (to != path) continue;
      // The other side may have moved that file away with the move call: git then sees two
      // renames of one file, where here this side's is its deletion, and `path` its own file.
      if (git_holds(staying, from) || held(from) != ours.end()) return false;
      ++counts["renames git guessed against a deletion, beside a conflict"];
      return true;
    }
    return false;
  }

  // Git's stop at a file of the base that one side deleted and made anew under one other
  // spelling of its name, against the other side's change of its mode, or of its bytes where
  // the new content holds the base's bytes: here that is the new content of the one name, into
  // which the other side's change merges (see the list at the top), beside the conflicts of a
  // merge that stops elsewhere as well. The library holds the name once, in the new spelling,
  // with each of bytes and mode as the side that changed it has it (both changing the bytes is
  // a conflict here, which git's stop at that name meets).
  bool made_anew_against_a_mode_change(const std::string &other, const std::string &bases, const std::string &path,
                                       const Tree &ours) {
    if (std::count(bases.begin(), bases.end(), '\n') != 1) return false;
    const std::string base = bases.substr(0, bases.find('\n'));
    const auto file_at = [&](const std::string &revision, const std::string &at) {
      return git_.run({"cat-file", "-t", revision + ":" + at}).out == "blob\n";
    };
    const auto version = [&](const std::string &revision, const std::string &at) {
      const bool executable = git_.run({"ls-tree", revision, "--", at}).out.starts_with("100755");
      return std::string(executable ? "x:" : "f:") + git_.run({"cat-file", "blob", revision + ":" + at}).out;
    };
    if (!file_at(base, path)) return false;
    const bool mine = file_at("HEAD", path), theirs = file_at(other, path);
    if (mine == theirs) return false;
    const std::string changing = mine ? "HEAD" : other, replacing = mine ? other : "HEAD";
    const std::string was = version(base, path), now = version(changing, path);
    if (now == was) return false;
    std::vector<std::string> spellings;
    for (const std::string &entry : nul_entries(git_.run({"ls-tree", "-r", "-z", "--name-only", replacing}).out))
      if (!entry.empty() && lower(entry) == lower(path)) spellings.push_back(entry);
    if (spellings.size() != 1 || spellings.front() == path || file_at(base, spellings.front())) return false;
    const std::string &respelled = spellings.front();
    const auto held = std::find_if(ours.begin(), ours.end(), [&](const auto &entry) { return lower(entry.first) == lower(path); });
    if (held == ours.end() || held->first != respelled ||
        std::count_if(ours.begin(), ours.end(), [&](const auto &entry) { return lower(entry.first) == lower(path); }) != 1)
      return false;
    const std::string made = version(replacing, respelled);
    const bool bytes_made = made.substr(1) != was.substr(1), bytes_changed = now.substr(1) != was.substr(1);
    std::string bytes = (bytes_changed ? now : made).substr(2);
    if (bytes_made && bytes_changed) {
      // Both changed the bytes, the file respelled in its folders only: one node that never left
      // the tree, changed on both sides, whose two edits the library merges by lines (a conflict
      // at that name where they overlap, which is no stop of git's only).
      if (leaf_of(respelled) != leaf_of(path)) return false;
      const std::optional<std::string> merged =
          merged_by_lines(mine ? now.substr(2) : made.substr(2), was.substr(2), mine ? made.substr(2) : now.substr(2));
      if (!merged) return false;
      bytes = *merged;
    }
    const char mode = now[0] != was[0] ? now[0] : made[0];
    if (held->second.substr(2) != bytes || held->second[0] != mode) return false;
    ++counts[bytes_made && bytes_changed
                 ? "files moved back into their folder respelled, edited on both sides and merged by lines, beside a conflict"
             : bytes_changed ? "files made anew in another case in the old bytes against an edit, beside a conflict"
                             : "files made anew in another case against a mode change, beside a conflict"];
    return true;
  }

  // Git's file at `path` in `revision` as a tree entry ("f:" or "x:" and its bytes); none where
  // the revision holds no regular file there.
  std::optional<std::string> file_version(const std::string &revision, const std::string &path) const {
    const std::string entry = git_.run({"ls-tree", revision, "--", path}).out;
    if (!entry.starts_with("100644 blob") && !entry.starts_with("100755 blob")) return std::nullopt;
    return (entry.starts_with("100755") ? "x:" : "f:") + git_.run({"cat-file", "blob", revision + ":" + path}).out;
  }

  // The text git's merge-file makes of two versions' bytes over the base's, where it merges them
  // without a conflict: the library merges a file both sides changed by lines as it does.
  std::optional<std::string> merged_by_lines(const std::string &here, const std::string &base, const std::string &there) {
    const fs::path scratch = git_.root().parent_path() / "merged-by-lines";
    fs::create_directories(scratch);
    const auto put = [&](const char *name, const std::string &bytes) {
      std::ofstream(scratch / name, std::ios::binary | std::ios::trunc) << bytes;
      return (scratch / name).string();
    };
    const auto merged = git_.run({"merge-file", "-p", put("here", here), put("base", base), put("there", there)});
    fs::remove_all(scratch);
    if (merged.status != 0) return std::nullopt;
    return merged.out;
  }

  // ---- the user's work while a merge is in progress ----

  // A commit while paths are still in conflict: both refuse it, naming a conflict, the tree
  // and the merge in progress as they were; the status still lists every conflict.
  bool commit_refused_in_conflict(const std::vector<std::string> &conflicts) {
    note("commit during the merge (refused)");
    const Tree before = files_of(library_.root());
    Calls refused;
    if (library_.commit(refused, "during the merge") != 1)
      return fail("a commit with paths in conflict went ahead" + refused.last_logs()), false;
    const std::string error = refused.first_error();
    // A name is one node whatever its case: a conflict of a file against a folder of the name
    // in another spelling is staged under both, and the commit may name the conflict under the
    // spelling the merge did not, which status lists in conflict as well.
    const std::string named = error.substr(std::min(error.size(), std::string_view("Unable to commit when ").size()));
    const std::string path_named = named.substr(0, named.rfind(" is still in conflict"));
    const auto respelled = [&](const std::string &path) {
      if (lower(path) != lower(path_named)) return false;
      Calls seen;
      return !seen.failed(library_.staged_status(seen)) && seen.status_conflicts.count(path_named) != 0;
    };
    if (error.rfind("Unable to commit when ", 0) != 0 || !error.ends_with(" is still in conflict") ||
        std::none_of(conflicts.begin(), conflicts.end(), [&](const std::string &path) {
          return path == path_named || respelled(path);
        }))
      return fail("the commit during the merge refused with: " + error), false;
    if (git_.run({"commit", "-q", "-m", "during the merge"}).status == 0) return fail("git committed in conflict"), false;
    if (git_.run({"rev-parse", "-q", "--verify", "MERGE_HEAD"}).status != 0) return fail("git's merge went away"), false;
    if (files_of(library_.root()) != before) return fail("the refused commit changed the working tree"), false;
    if (!conflicts_listed(conflicts)) return false;
    ++counts["commits refused with paths in conflict"];
    return true;
  }

  // The conflict above `path` where the merge laid the other side's folder in the name of this
  // side's file (`before` holds a file there, the disk a folder), if there is one.
  const std::string *laid_folder_above(const std::string &path, const std::vector<std::string> &conflicts,
                                       const Tree &before) const {
    for (const std::string &conflict : conflicts) {
      if (!below(lower(path), lower(conflict))) continue;
      const auto was = std::find_if(before.begin(), before.end(), [&](const auto &entry) {
        return lower(entry.first) == lower(conflict);
      });
      if (was == before.end()) continue;
      std::error_code error;
      if (fs::is_directory(fs::symlink_status(library_.root() / fs::u8path(conflict), error))) return &conflict;
    }
    return nullptr;
  }
  // Whether `path` lies at, below or above one of `conflicts`.
  static bool near_any(const std::string &path, const std::vector<std::string> &conflicts) {
    return std::any_of(conflicts.begin(), conflicts.end(), [&](const std::string &c) {
      const std::string p = lower(path), l = lower(c);
      return l == p || below(p, l) || below(l, p);
    });
  }
  // Whether an entry of `tree` other than `path` spells a name on its way in another letter case.
  static bool spelled_otherwise(const std::string &path, const Tree &tree) {
    for (const auto &[entry, what] : tree) {
      for (std::size_t end = 0;;) {
        end = entry.find('/', end == 0 ? 0 : end + 1);
        const std::string prefix = entry.substr(0, end);
        for (std::size_t mine = 0;;) {
          mine = path.find('/', mine == 0 ? 0 : mine + 1);
          const std::string own = path.substr(0, mine);
          if (own != prefix && lower(own) == lower(prefix)) return true;
          if (mine == std::string::npos) break;
        }
        if (end == std::string::npos) break;
      }
    }
    return false;
  }

  // Whether each folder on the way to `path` is a folder in both trees, or gone from both.
  bool way_clear(const std::string &path) const {
    std::error_code error;
    for (fs::path folder = fs::u8path(path).parent_path(); !folder.empty(); folder = folder.parent_path()) {
      const fs::file_status here = fs::symlink_status(library_.root() / folder, error);
      const fs::file_status there = fs::symlink_status(git_.root() / folder, error);
      if (fs::exists(here) != fs::exists(there) || (fs::exists(here) && !fs::is_directory(here)) ||
          (fs::exists(there) && !fs::is_directory(there)))
        return false;
    }
    return true;
  }

  // The topmost folder above `path` that holds files of the merge's tree only under another
  // spelling of its name and none of this side's before the merge (the merge made it), with
  // neither spelling on disk (the user took the merge's folder away); empty where there is none.
  std::string merge_folder_spelled_otherwise(const std::string &path, const Tree &before, const Tree &during,
                                             const Tree &merged) {
    std::string found;
    for (fs::path folder = fs::u8path(path).parent_path(); !folder.empty(); folder = folder.parent_path()) {
      const std::string name = folder.string();
      const auto in = [&](const Tree &tree, bool exact) {
        return std::any_of(tree.begin(), tree.end(), [&](const auto &entry) {
          return exact ? below(entry.first, name) : below(lower(entry.first), lower(name));
        });
      };
      std::error_code error;
      if (in(merged, false) && !in(merged, true) && !in(before, false) && !in(during, false) &&
          !fs::exists(fs::symlink_status(library_.root() / folder, error)) &&
          !fs::exists(fs::symlink_status(git_.root() / folder, error)))
        found = name;
    }
    return found;
  }

  // The library's abort over the user's `entry` (as a failure names it): refused for local
  // modifications, naming `named`, with the tree as it stood. Whether so.
  bool abort_refused_over(const std::string &entry, const std::string &named) {
    const Tree edited = files_of(library_.root());
    Calls refused;
    return refused_as_asked(library_.abort_merge(refused), refused, edited, entry, named);
  }
  // The abort's answer `rc` (its events `refused`), over the tree `edited` the user left: refused
  // for local modifications, naming `named`, with the tree as it stood. Whether so.
  bool refused_as_asked(std::uint32_t rc, const Calls &refused, const Tree &edited, const std::string &entry,
                        const std::string &named) {
    if (rc != 1) return fail("abort over the user's " + entry + " went ahead" + refused.last_logs()), false;
    if (refused.first_error() != "Local modifications prevent synchronization")
      return fail("abort refused with: " + refused.first_error()), false;
    if (!refused.named(named)) return fail("the refused abort did not name " + named + refused.last_logs()), false;
    if (files_of(library_.root()) != edited) return fail("the refused abort changed the tree"), false;
    return true;
  }

  // The user's untracked file at `path`, below `folder`, the name of a folder the merge made
  // spelled otherwise: the library's abort refuses naming the folder and changes nothing, or
  // goes ahead as git's does and keeps the file (below); the user then takes the file and its
  // folders out of both trees. Whether the merge is still in progress.
  bool untracked_file_in_a_respelled_merge_folder(const std::string &path, const std::string &folder,
                                                  const std::vector<std::string> &conflicts) {
    note("write an untracked file during the merge " + path + " (below the merge's folder spelled otherwise)");
    put(path, text_lines(2));
    // Where the folder above the user's is one this side keeps (an empty folder of its own, which
    // git cannot hold) rather than one the merge made, the abort takes the merge's folder away
    // under its own spelling and leaves the user's file untracked, as git's abort does: both go
    // ahead, never without the user's bytes. (Which of the two the library does hangs on the
    // folders above, which the walk does not follow: either keeps the user's file.)
    const Tree edited = files_of(library_.root());
    {
      Calls aborted;
      const std::uint32_t rc = library_.abort_merge(aborted);
      if (rc == 0) {
        const Tree after = files_of(library_.root());
        const auto kept = after.find(path);
        if (kept == after.end() || kept->second != edited.at(path))
          return fail("the abort around the user's file " + path + " took it away" + aborted.last_logs()), false;
        git_.run({"update-index", "-q", "--refresh"});
        if (git_.run({"merge", "--abort"}).status != 0) return fail("git's abort around the user's file " + path + " failed"), false;
        ++counts["aborts around an untracked file below a folder this side keeps, the merge's spelled otherwise in it"];
        note("move the user's file " + path + " out of the tree");
        for (const fs::path &root : roots()) fs::remove_all(root / fs::u8path(folder));
        return false;
      }
      if (!refused_as_asked(rc, aborted, edited, "file " + path, folder)) return false;
    }
    if (!conflicts_listed(conflicts)) return false;
    ++counts["aborts refused for an untracked file below a folder the merge made, spelled otherwise"];
    note("move the user's file " + path + " out of the tree");
    for (const fs::path &root : roots()) fs::remove_all(root / fs::u8path(folder));
    return true;
  }

  // A conflict stopped the merge in both (git's kept in progress): the user works in the tree
  // before giving up on it. Untracked files, one in a folder the merge made; edits of the
  // conflicted files, or their deletion; an edit of a file the merge left alone; the deletion
  // of a file the merge wrote; a file or a folder of the user's where the merge deleted a file,
  // which both refuse to abort over, and after which the user tries a switch, settles and
  // commits the merge, or moves the file out of the tree and aborts. Whether the merge is still
  // in progress, for the caller to abort.
  bool work_during_merge(const Tree &before, const std::vector<std::string> &conflicts, const GitMerged &kept) {
    const auto roll = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(abort_random_); };
    const auto choose = [&](const std::vector<std::string> &from) { return from[static_cast<std::size_t>(roll(static_cast<int>(from.size())))]; };
    const Tree during = files_of(library_.root());
    const Tree git_during = files_of(git_.root());
    const auto plain_path = [&](const std::string &path) {
      return path.find('~') == std::string::npos && !near_any(path, conflicts) && !kept.unmerged.count(path) &&
             !spelled_otherwise(path, during) && !spelled_otherwise(path, git_during) && !spelled_otherwise(path, before);
    };
    switch (roll(7)) {
      case 6: {
        // A file of the user's in place of a folder the merge made: both refuse to abort over
        // it, naming it; the user moves it out of the tree.
        std::set<std::string> made;
        for (const auto &[path, what] : during) {
          for (fs::path folder = fs::u8path(path).parent_path(); !folder.empty(); folder = folder.parent_path()) {
            const std::string name = folder.string();
            const bool had = std::any_of(before.begin(), before.end(), [&](const auto &entry) {
              return below(lower(entry.first), lower(name)) || lower(entry.first) == lower(name);
            });
            if (!had && fs::is_directory(fs::symlink_status(git_.root() / folder)) && plain_path(name) &&
                way_clear(name) && !side_file_name(name))
              made.insert(name);
          }
        }
        if (made.empty()) return true;
        const std::string folder = choose(std::vector<std::string>(made.begin(), made.end()));
        // Not a folder holding a path git left in conflict: git's abort gives such paths back,
        // where the library, whose conflict can lie elsewhere (a file each side moved its own
        // way is one conflict at this side's place, and a folder added at the other's), refuses
        // over the user's file in place of what it added.
        for (const std::string &path : kept.unmerged)
          if (below(lower(path), lower(folder))) return true;
        // Only a folder all of whose files the merge wrote alike in both, none the user's own.
        for (const auto &[path, what] : during)
          if (below(path, folder) && (!git_during.count(path) || git_during.at(path) != what || !kept.tree.count(path)))
            return true;
        for (const auto &[path, what] : git_during)
          if (below(path, folder) && !during.count(path)) return true;
        // Below the place of a file of this side's that the merge made a folder of (the other side
        // moved the file away and its folders in): the abort gives the file back there, so the
        // user's file stands in what that folder holds, and the refusal names the file's place.
        std::string place = folder;
        for (fs::path up = fs::u8path(folder).parent_path(); !up.empty(); up = up.parent_path())
          if (const auto file = std::find_if(before.begin(), before.end(),
                                             [&](const auto &entry) { return lower(entry.first) == lower(up.string()); });
              file != before.end())
            place = file->first;
        note("replace the folder the merge made by the user's file " + folder);
        for (const fs::path &root : roots()) fs::remove_all(root / fs::u8path(folder));
        put(folder, "the user's own at step " + std::to_string(log_.size()) + "\n");
        if (!abort_refused_over("file " + folder, place)) return false;
        if (place != folder) ++counts["aborts refused for a file in a folder the merge made where this side's file goes back"];
        git_.run({"update-index", "-q", "--refresh"});
        if (git_.run({"merge", "--abort"}).status == 0) return fail("git aborted over the user's file " + folder), false;
        if (!conflicts_listed(conflicts)) return false;
        ++counts["aborts refused for a file in place of a folder the merge made"];
        note("move the user's file " + folder + " out of the tree");
        for (const fs::path &root : roots()) fs::remove(root / fs::u8path(folder));
        return true;
      }
      case 0: {
        // Untracked: in a folder the merge made where it can, else at a new path of its own.
        std::set<std::string> made;
        for (const auto &[path, what] : during) {
          const std::size_t slash = path.rfind('/');
          if (slash == std::string::npos) continue;
          const std::string folder = path.substr(0, slash);
          if (!fs::exists(git_.root() / fs::u8path(folder)) || !fs::is_directory(git_.root() / fs::u8path(folder))) continue;
          const bool had = std::any_of(before.begin(), before.end(), [&](const auto &entry) {
            return below(entry.first, folder) || lower(entry.first) == lower(folder);
          });
          // Nor one the merge made below the place of a file of this side's, which the abort
          // gives back there: both refuse over the user's file in the way (git: "would lose
          // untracked files").
          const bool over_a_file = std::any_of(before.begin(), before.end(), [&](const auto &entry) {
            return below(lower(folder), lower(entry.first));
          });
          if (!had && !over_a_file && plain_path(folder)) made.insert(folder);
        }
        // Or in a folder the merge deleted, which the abort gives back around it; also one the
        // merge only respelled, emptied of this side's files (the other side renamed it in case
        // and moved its files out), which the library keeps empty under the new spelling, where
        // git keeps nothing: the user's folder under the old spelling is the folder's own place,
        // which the abort joins.
        std::set<std::string> deleted;
        for (const auto &[path, what] : before) {
          for (fs::path folder = fs::u8path(path).parent_path(); !folder.empty(); folder = folder.parent_path()) {
            std::error_code error;
            const std::string name = folder.string();
            if (fs::exists(fs::symlink_status(library_.root() / folder, error)) ||
                fs::exists(fs::symlink_status(git_.root() / folder, error)))
              continue;
            if (plain_path(name) && way_clear(name + "/x")) deleted.insert(name);
          }
        }
        std::string path, kind;
        if (!deleted.empty() && roll(2) == 0) {
          path = choose(std::vector<std::string>(deleted.begin(), deleted.end())) + "/the user's new.txt";
          kind = "untracked files in a folder a merge deleted";
        } else if (!made.empty() && roll(3) != 0) {
          path = choose(std::vector<std::string>(made.begin(), made.end())) + "/the user's new.txt";
          kind = "untracked files in a folder a merge made";
        } else {
          path = some_path();
          // A path this side holds, which the merge deleted, is no place beside the merge: the
          // abort puts this side's file back there, and both refuse over the user's file (the
          // user's file where the merge deleted one, a shape of its own).
          if (!can_make(path) || !way_clear(path) || !plain_path(path) || during.count(path) || before.count(path))
            return true;
          kind = "untracked files beside a merge";
        }
        // Nor a file the merge wrote there (writing it is an edit of the merge's file, also once
        // the user took it away with its folder, and also in another case of its name: a name is
        // one node whatever its case, so the abort meets the user's file as the merge's file
        // renamed in case and edited, and refuses naming it, where git keeps it untracked), nor one
        // at or below the place of a file of this side's, in any case, which the abort gives back
        // there (a folder the merge deleted may have held this side's file of that very name): both
        // refuse over such a file (git: "not uptodate", "would be overwritten", "would lose
        // untracked files"). Nor one in the place of a folder the merge made, also once the user
        // took the folder away: a file of the user's there, as above. Nor one below the place of a
        // file the merge wrote, which the user took away with a folder above it: the abort takes
        // that file back out of the name the user's folder now holds, and both refuse over the
        // untracked file in it (git: "would lose untracked files in it"), also where this side
        // keeps an empty folder there.
        // A path below the name of a folder the merge made, spelled otherwise (the user took the
        // merge's folder away and writes the file under a folder of another case): a name is one
        // node whatever its case, so the abort meets the user's folder as the merge's folder
        // renamed in case and holding a file of the user's, and refuses naming it, where git
        // aborts around the untracked file. The user moves the file out of the tree.
        if (const std::string respelled = merge_folder_spelled_otherwise(path, before, during, kept.tree);
            !respelled.empty())
          return untracked_file_in_a_respelled_merge_folder(path, respelled, conflicts);
        if (during.count(path) || kept.tree.count(path) || std::any_of(before.begin(), before.end(), [&](const auto &entry) {
              return lower(path) == lower(entry.first) || below(lower(path), lower(entry.first));
            }) || std::any_of(kept.tree.begin(), kept.tree.end(), [&](const auto &entry) {
              return lower(entry.first) == lower(path) || below(lower(entry.first), lower(path)) ||
                     below(lower(path), lower(entry.first));
            }))
          return true;
        ++counts[kind];
        note("write an untracked file during the merge " + path);
        put(path, text_lines(2));
        users_files_.insert(path);
        return true;
      }
      case 1: {
        // The conflicted files themselves: the abort throws what the user did there away.
        std::vector<std::string> files;
        for (const std::string &path : conflicts)
          if (kept.unmerged.count(path) && fs::is_regular_file(fs::symlink_status(library_.root() / fs::u8path(path))) &&
              fs::is_regular_file(fs::symlink_status(git_.root() / fs::u8path(path))))
            files.push_back(path);
        if (files.empty()) return true;
        const std::string path = choose(files);
        if (roll(3) == 0) {
          note("delete the conflicted file " + path);
          for (const fs::path &root : roots()) fs::remove(root / fs::u8path(path));
        } else {
          note("edit the conflicted file " + path);
          put(path, "settled by hand\n" + text_lines(2));
        }
        ++counts["conflicted files edited before an abort"];
        return true;
      }
      case 2: {
        // A file the merge left as it was: the edit outlives the abort. Not one the merge staged
        // as the other side's file with the bytes this side had (see the list at the top): the
        // abort gives this side's file back there, and refuses over the edit.
        Calls staged;
        if (staged.failed(library_.staged_status(staged)))
          return fail("status during the merge failed: " + staged.first_error()), false;
        std::set<std::string> written;
        for (const std::string &line : staged.changed_files) written.insert(line.substr(2));
        std::vector<std::string> files;
        for (const auto &[path, what] : during) {
          if (written.count(path)) continue;
          const auto was = before.find(path);
          const auto in_git = git_during.find(path);
          if (was == before.end() || was->second != what || in_git == git_during.end() || in_git->second != what) continue;
          // As the merge left it, not as earlier work of the user's during the merge did.
          if (!kept.tree.count(path) || kept.tree.at(path) != what) continue;
          if (plain_path(path) && what.rfind("f:", 0) == 0 && !side_file_name(path)) files.push_back(path);
        }
        if (files.empty()) return true;
        const std::string path = choose(files);
        note("edit a file the merge left alone " + path);
        const auto bytes = file_bytes(library_.root() / fs::u8path(path));
        put(path, std::string(bytes.begin(), bytes.end()) + "the user's edit during the merge\n");
        ++counts["files the merge left alone edited before an abort"];
        return true;
      }
      case 3: {
        // A file the merge wrote, deleted: nothing of the user's is lost when the abort puts
        // mine back.
        std::vector<std::string> files;
        for (const auto &[path, what] : during) {
          const auto was = before.find(path);
          const auto in_git = git_during.find(path);
          if ((was != before.end() && was->second == what) || in_git == git_during.end() || in_git->second != what) continue;
          if (!kept.tree.count(path) || kept.tree.at(path) != what) continue;
          if (plain_path(path)) files.push_back(path);
        }
        if (files.empty()) return true;
        const std::string path = choose(files);
        note("delete a file the merge wrote " + path);
        for (const fs::path &root : roots()) fs::remove(root / fs::u8path(path));
        ++counts["files the merge wrote deleted before an abort"];
        return true;
      }
      default: {
        // Where the merge deleted a file (both did): a file or a folder of the user's there.
        std::vector<std::string> gone;
        for (const auto &[path, what] : before) {
          if (during.count(path) || git_during.count(path) || kept.tree.count(path) || !plain_path(path)) continue;
          std::error_code error;
          if (fs::exists(fs::symlink_status(library_.root() / fs::u8path(path), error)) ||
              fs::exists(fs::symlink_status(git_.root() / fs::u8path(path), error)))
            continue;
          if (way_clear(path)) gone.push_back(path);
        }
        if (gone.empty()) return true;
        const std::string path = choose(gone);
        const bool as_folder = roll(3) == 0;
        const std::string written = as_folder ? path + "/the user's.txt" : path;
        note(std::string("write the user's ") + (as_folder ? "folder" : "file") + " where the merge deleted " + path);
        put(written, "the user's own at step " + std::to_string(log_.size()) + "\n");
        const Tree edited = files_of(library_.root());
        if (!abort_refused_over(written, path)) return false;
        git_.run({"update-index", "-q", "--refresh"});
        if (git_.run({"merge", "--abort"}).status == 0) return fail("git aborted over the user's " + written), false;
        if (!conflicts_listed(conflicts)) return false;
        ++counts[as_folder ? "aborts refused for a folder where the merge deleted a file"
                           : "aborts refused for a file where the merge deleted one"];
        if (roll(2) == 0 && branches_.size() > 1) {
          // A switch while the merge is in progress: both refuse, and nothing moves.
          std::string name;
          do name = branches_[pick(branches_.size())];
          while (name == current_);
          note("switch " + name + " during the merge (refused)");
          Calls switching;
          if (library_.switch_branch(switching, name) != 1)
            return fail("a switch during the merge went ahead" + switching.last_logs()), false;
          if (git_.run({"checkout", "-q", name}).status == 0) return fail("git switched during the merge"), false;
          if (files_of(library_.root()) != edited) return fail("the refused switch changed the tree"), false;
          ++counts["switches refused during a merge"];
        }
        if (roll(2) == 0 && settle_and_commit(conflicts, kept)) return false;
        if (failed()) return false;
        note("move the user's " + written + " out of the tree");
        for (const fs::path &root : roots()) fs::remove_all(root / fs::u8path(path));
        return true;
      }
    }
  }

  // Whether the merge in progress has `path` on both sides under that spelling, its base a file
  // of that name spelled in another case, this side keeping the base's mode and the other side
  // changing it to `executable`.
  bool mode_from_base_spelled_otherwise(const std::string &path, bool executable) {
    std::string base = git_.run({"merge-base", "HEAD", "MERGE_HEAD"}).out;
    base = base.substr(0, base.find('\n'));
    if (base.empty()) return false;
    const auto in_base = git_committed_modes(git_, base), mine = git_committed_modes(git_, "HEAD"),
               theirs = git_committed_modes(git_, "MERGE_HEAD");
    if (in_base.count(path) || !mine.count(path) || !theirs.count(path)) return false;
    std::set<std::string> spellings;
    for (const auto &[file, mode] : in_base)
      if (lower(file) == lower(path)) spellings.insert(mode);
    if (spellings.size() != 1) return false;
    const std::string &was = *spellings.begin();
    return mine.at(path) == was && theirs.at(path) != was && (theirs.at(path) == "100755") == executable;
  }

  // Whether `path` names, in another case, the one file of the base that one side deleted and
  // made anew under it while the other side changed the base file's mode to `executable`.
  bool made_anew_beside_a_mode_change(const std::string &path, const std::string &other, bool executable) {
    std::string base = git_.run({"merge-base", "HEAD", other}).out;
    base = base.substr(0, base.find('\n'));
    if (base.empty()) return false;
    const auto spelled = [&](const std::map<std::string, std::string> &modes) {
      std::map<std::string, std::string> found;
      for (const auto &[file, mode] : modes)
        if (lower(file) == lower(path)) found.emplace(file, mode);
      return found;
    };
    const auto in_base = spelled(git_committed_modes(git_, base)), mine = spelled(git_committed_modes(git_, "HEAD")),
               theirs = spelled(git_committed_modes(git_, other));
    if (in_base.size() != 1) return false;
    const auto &[old_name, was] = *in_base.begin();
    const auto changed = [&](const std::map<std::string, std::string> &side) {
      return side.size() == 1 && side.count(old_name) && side.at(old_name) != was &&
             (side.at(old_name) == "100755") == executable;
    };
    const auto made_anew = [&](const std::map<std::string, std::string> &side) {
      return side.size() == 1 && !side.count(old_name);
    };
    return (changed(mine) && made_anew(theirs)) || (changed(theirs) && made_anew(mine));
  }

  // Whether git's merge in progress keeps, of `path`, only the other side's version while this
  // side's revision holds a file there too.
  bool only_the_other_version_left(const std::string &path) {
    const auto stages = nul_entries(git_.run({"ls-files", "-s", "-z", "--", path}).out);
    bool theirs = false, ours = false;
    for (const std::string &entry : stages) {
      const std::size_t tab = entry.find('\t');
      if (tab == std::string::npos || tab < 1) continue;
      theirs = theirs || entry[tab - 1] == '3';
      ours = ours || entry[tab - 1] == '2';
    }
    return theirs && !ours && git_.run({"cat-file", "-e", "HEAD:" + path}).status == 0;
  }

  // The conflicts settled by hand in both, resolved here, and everything committed: the merge's
  // commit. Only where both stopped at the same files; whether it was committed.
  bool settle_and_commit(const std::vector<std::string> &conflicts, const GitMerged &kept) {
    if (std::set<std::string>(conflicts.begin(), conflicts.end()) != kept.unmerged) return false;
    for (const std::string &path : conflicts)
      for (const fs::path &root : roots())
        if (!fs::is_regular_file(fs::symlink_status(root / fs::u8path(path)))) return false;
    // And where both laid out the same paths but for the conflicts: a name spelled in two cases
    // on the two sides is one node here (see the list at the top), whose commit is another's.
    const auto paths_of = [&](const fs::path &root) {
      std::set<std::string> paths;
      for (const auto &[path, what] : files_of(root))
        if (!side_file_name(path) && std::find(conflicts.begin(), conflicts.end(), path) == conflicts.end())
          paths.insert(path);
      return paths;
    };
    if (paths_of(library_.root()) != paths_of(git_.root())) return false;
    // A file both sides hold under one spelling whose merge base spelled it in another letter
    // case is one node here: its conflict merges the modes against the base's, so the other
    // side's change of mode is the conflicted file's (as a change of content on one side and of
    // mode on the other merge), where git sees a file added on both sides and keeps this side's
    // mode. Git's file takes the library's mode before both are settled.
    const auto executable = [](const fs::path &at) {
      return (fs::status(at).permissions() & fs::perms::owner_exec) != fs::perms::none;
    };
    for (const std::string &path : conflicts) {
      const fs::path here = library_.root() / fs::u8path(path), there = git_.root() / fs::u8path(path);
      const bool mode = executable(here);
      if (mode == executable(there) || !mode_from_base_spelled_otherwise(path, mode)) continue;
      note("  (the mode of " + path + " merged against its base in another case)");
      ++counts["modes merged against a base spelled in another case"];
      const fs::perms all = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
      fs::permissions(there, all, mode ? fs::perm_options::add : fs::perm_options::remove);
    }
    // Git's merge that kept only the other side's version of a conflicted name this side also
    // holds (a move against a deletion, to its rename detection) leaves that version's mode in
    // the working tree, where the library's conflict leaves this side's file there (see the
    // list at the top).
    for (const std::string &path : conflicts) {
      const fs::path here = library_.root() / fs::u8path(path), there = git_.root() / fs::u8path(path);
      const bool mode = executable(here);
      if (mode == executable(there) || !only_the_other_version_left(path)) continue;
      note("  (the mode of " + path + " as this side's file has it, git kept only the other side's)");
      ++counts["modes of a name git left to the other side's moved file"];
      const fs::perms all = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
      fs::permissions(there, all, mode ? fs::perm_options::add : fs::perm_options::remove);
    }
    for (const std::string &path : conflicts) {
      // Now and then by leaving the path absent, as git's removal of an unmerged path settles it.
      if (std::uniform_int_distribution<int>(0, 2)(abort_random_) == 0) {
        note("settle by deleting " + path);
        for (const fs::path &root : roots()) fs::remove(root / fs::u8path(path));
        ++counts["conflicts settled by deleting the path"];
        continue;
      }
      note("settle " + path);
      put(path, "settled at step " + std::to_string(log_.size()) + "\n");
    }
    Calls resolved;
    std::vector<std::string> absolute;
    for (const std::string &path : conflicts) absolute.push_back(library_.at(path));
    if (resolved.failed(library_.resolve(resolved, absolute))) return fail("resolve failed: " + resolved.first_error()), false;
    if (!commit_both("the merge settled")) return false;
    ++counts["merges settled and committed over the user's work"];
    compare_trees("a merge settled and committed");
    users_files_.clear();
    return !failed();
  }

  // Some conflicts settled by taking one side: one conflicted path, a folder holding one, or
  // the whole working copy (no path given), mine or theirs. The library takes that side's
  // version of each file the merge staged there, the conflicts and the files it merged cleanly
  // alike, by path: that revision's file, or none where it holds none. Git's equivalent, path by
  // path:
  // - a conflicted path whose stage of that side is that revision's file at the path:
  //   `git checkout --ours|--theirs -- P` and `git add -- P`;
  // - a conflicted path that revision does not hold (that side deleted it): `git rm -f -- P`;
  // - a conflicted path whose stage of that side git took from another path (a file that side
  //   moved, to git's rename detection), and every file the merge wrote cleanly in a folder or
  //   the whole copy: that revision's file at the path, `git checkout HEAD|OTHER -- P`, or
  //   `git rm -f -- P` where it holds none.
  // Only where each conflict here is one of git's and a file in both, with no side file of git's
  // (a file against a folder) and the same files but for the conflicts. The rest of the
  // conflicts are then settled by hand, and the merge committed, now and then with the user's
  // edit of a path taken, or aborted. Whether the merge came to its end (or the walk failed).
  bool take_sides(const std::vector<std::string> &conflicts, const GitMerged &kept, const std::string &other,
                  const Tree &before) {
    const auto passed_by = [&](const std::string &why) { return ++counts["sides not taken: " + why], false; };
    // Every conflict here is one of git's; git may stop at more paths, which merged cleanly here
    // (the library's identities of files, or its view of a name as one node whatever its case,
    // decided: see the list at the top). Those get what the library's merge left there in git's
    // tree, as the user settling git's merge the library's way would give them.
    // A name is one node whatever its case: where the library's conflict is git's under another
    // spelling (one of the sides spells the name otherwise, and git keeps both spellings apart),
    // git's conflict there stands for the library's. Taking a side gives the one node that
    // side's file, under the spelling the merge staged: in git, what it holds at either
    // spelling goes and that side's file comes in the library's name (see below).
    std::map<std::string, std::string> respelled;  // the library's conflict -> git's spelling
    for (const std::string &path : conflicts)
      if (!kept.unmerged.count(path)) {
        std::vector<std::string> spellings;
        for (const std::string &at : kept.unmerged)
          if (lower(at) == lower(path) &&
              std::find(conflicts.begin(), conflicts.end(), at) == conflicts.end())
            spellings.push_back(at);
        if (spellings.size() == 1) {
          respelled[path] = spellings.front();
          continue;
        }
        std::string theirs_too;
        for (const std::string &at : kept.unmerged) theirs_too += " " + at;
        note("  (no side taken: git did not stop at " + path + "; git stopped at" + theirs_too + ")");
        return passed_by("a conflict git did not stop at");
      }
    const auto git_spelling = [&](const std::string &path) {
      return std::any_of(respelled.begin(), respelled.end(), [&](const auto &entry) { return entry.second == path; });
    };
    std::vector<std::string> git_only;
    for (const std::string &path : kept.unmerged)
      if (std::find(conflicts.begin(), conflicts.end(), path) == conflicts.end() && !git_spelling(path))
        git_only.push_back(path);
    // One conflict may be a file against a folder (a folder in either tree, git's file of that
    // name beside it as P~HEAD or P~BRANCH): its side is then taken alone.
    std::string against;
    const auto in_git = [&](const std::string &path) {
      const auto found = respelled.find(path);
      return found == respelled.end() ? path : found->second;
    };
    for (const std::string &path : conflicts)
      for (const fs::path &root : roots())
        if (const fs::path at = root / fs::u8path(root == git_.root() ? in_git(path) : path);
            !fs::is_regular_file(fs::symlink_status(at))) {
          const bool folder = fs::is_directory(fs::symlink_status(at));
          if (folder && respelled.empty() && (against.empty() || against == path)) {
            against = path;
            continue;
          }
          note("  (no side taken: " + path + " is no file in " + (root == library_.root() ? "the library's" : "git's") +
               " tree: " + (folder ? "a folder)" : "absent)"));
          return passed_by("a conflict not a file");
        }
    const auto at_or_below_against = [&](const std::string &path) {
      return !against.empty() && (path == against || below(path, against) || path == against + "~HEAD" ||
                                  path == against + "~" + other);
    };
    for (const std::string &path : git_only)
      if (!at_or_below_against(path) && (fs::is_directory(fs::symlink_status(library_.root() / fs::u8path(path))) ||
                                         fs::is_directory(fs::symlink_status(git_.root() / fs::u8path(path)))))
        return passed_by("a conflict of git's at a folder");
    const Tree merged = files_of(library_.root());
    // Git's conflict at a path the library merged cleanly under another spelling (of the name,
    // or of a folder on its way: one node whatever its case): the library's file there is the
    // one git's conflict stands for.
    std::map<std::string, std::string> merged_as;  // git's conflict -> the library's spelling
    for (const std::string &path : git_only) {
      if (merged.count(path)) continue;
      std::vector<std::string> spellings;
      for (const auto &[at, what] : merged)
        if (lower(at) == lower(path) && !side_file_name(at)) spellings.push_back(at);
      if (spellings.size() == 1 && std::find(conflicts.begin(), conflicts.end(), spellings.front()) == conflicts.end())
        merged_as[path] = spellings.front();
    }
    const auto merged_otherwise = [&](const std::string &path) {
      return std::any_of(merged_as.begin(), merged_as.end(), [&](const auto &entry) { return entry.second == path; });
    };
    const auto conflicted = [&](const std::string &path) {
      return std::find(conflicts.begin(), conflicts.end(), path) != conflicts.end();
    };
    const auto git_conflicted = [&](const std::string &path) {
      return std::find(git_only.begin(), git_only.end(), path) != git_only.end();
    };
    // Moves the merge held back: a file the other side moved with the move call (over any number
    // of moves) into a conflicted name, or below it, stays at its old place here, this side's
    // version as the merge base had it, until the conflict is settled, where git made the move.
    // Taking theirs there completes the move (the old place goes, as in git); taking mine keeps
    // the file where it was, as `git checkout HEAD -- S` gives it back to git.
    std::set<std::string> held_back, held_for;
    std::string base = git_.run({"merge-base", "HEAD", other}).out;
    base = base.substr(0, base.find('\n'));
    const auto version = [&](const std::string &revision, const std::string &path) -> std::optional<std::string> {
      const std::string entry = git_.run({"ls-tree", revision, "--", path}).out;  // "mode blob id\tpath"
      if (!entry.starts_with("100")) return std::nullopt;
      return std::string(entry.starts_with("100755") ? "x:" : "f:") + git_.run({"cat-file", "blob", revision + ":" + path}).out;
    };
    const auto outside = [&](const Tree &tree) {
      Tree kept_out;
      for (const auto &[path, what] : tree)
        if (!side_file_name(path) && !conflicted(path) && !git_conflicted(path) && !git_spelling(path) &&
            !merged_otherwise(path) && !held_back.count(path) && !at_or_below_against(path))
          kept_out.emplace(path, what);
      return kept_out;
    };
    for (const auto &[path, what] : files_of(git_.root()))
      if (path.find('~') != std::string::npos && !merged.count(path) && !at_or_below_against(path))
        return passed_by("a side file of git's");
    {
      const Tree in_git = files_of(git_.root());
      for (const auto &[path, what] : merged) {
        if (in_git.count(path) || conflicted(path) || side_file_name(path) || version(other, path)) continue;
        const std::optional<std::string> mine = version("HEAD", path);
        if (!mine || *mine != what || version(base, path) != mine) continue;
        for (const std::string &to : moved_on_from(path)) {
          if (to == path || !version(other, to)) continue;
          for (const std::string &conflict : conflicts)
            if (to == conflict || below(to, conflict)) {
              held_back.insert(path);
              held_for.insert(conflict);
            }
        }
      }
    }
    // A move held back where git holds the file too (git stopped at it under this side's
    // spelling of a folder, against the move it took for a deletion), or where this side spells
    // the old place otherwise: the walk does not know which file git's conflict stands for.
    for (const auto &[path, what] : merged) {
      if (held_back.count(path) || conflicted(path) || side_file_name(path)) continue;
      for (const auto &[from, to] : moves_) {
        if (lower(from) != lower(path)) continue;
        std::set<std::string> reached = moved_on_from(from);
        reached.insert(to);
        for (const std::string &at : reached)
          for (const std::string &conflict : conflicts)
            if (lower(at) == lower(conflict) || below(lower(at), lower(conflict)))
              return passed_by("a move held back where git holds the file");
      }
    }
    const Tree merged_outside = outside(merged);
    // A file merged cleanly that git holds under another spelling of its name or of a folder on
    // its way, the same bytes and mode (one node whatever its case, spelled here as the merge
    // staged it): git's is moved to the library's name, as a user settling git's merge the
    // library's way would.
    std::map<std::string, std::string> clean_as;  // git's spelling -> the library's
    Tree git_outside = outside(files_of(git_.root()));
    for (const auto &[path, what] : Tree(git_outside)) {
      if (merged_outside.count(path)) continue;
      std::vector<std::string> spellings;
      for (const auto &[at, here] : merged_outside)
        if (lower(at) == lower(path) && here == what && !git_outside.count(at)) spellings.push_back(at);
      if (spellings.size() != 1) continue;
      clean_as[path] = spellings.front();
      git_outside.erase(path);
      git_outside.emplace(spellings.front(), what);
    }
    if (merged_outside != git_outside) {
      note("  (no side taken: the trees differ outside the conflicts:\n" + describe_difference(merged_outside, git_outside) + "  )");
      return passed_by("other trees outside the conflicts");
    }
    const auto roll = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(sides_random_); };
    const bool theirs = roll(2) == 0;
    const std::string side = theirs ? "theirs" : "mine";
    const std::string revision = theirs ? other : "HEAD";
    // The scope: a path, a folder above one, or everything.
    std::vector<std::string> in_folder;
    for (const std::string &path : conflicts)
      if (path.find('/') != std::string::npos) in_folder.push_back(path);
    std::size_t scope = roll(3);
    if (scope == 1 && in_folder.empty()) scope = 0;
    if (!against.empty()) scope = 0;
    // The scope names paths by the library's spelling: a git conflict the library holds under
    // another is left out of it, settled as the library merged it.
    if (!merged_as.empty() || !clean_as.empty()) scope = 0;
    // A held-back move waits in its conflict: that conflict is taken (the whole copy), or the one
    // of a file against a folder taken alone holds it.
    if (!held_for.empty()) {
      if (!against.empty() && held_for != std::set<std::string>{against}) return passed_by("a move held back elsewhere");
      if (!merged_as.empty() || !clean_as.empty()) return passed_by("a move held back beside names git spells otherwise");
      if (against.empty()) scope = 2;
    }
    std::string named;
    std::vector<std::string> called;
    if (scope == 0) {
      named = against.empty() ? conflicts[roll(conflicts.size())] : against;
      called = {library_.at(named)};
    } else if (scope == 1) {
      named = in_folder[roll(in_folder.size())];
      named = named.substr(0, named.rfind('/'));
      called = {library_.at(named)};
    }
    const auto in_scope = [&](const std::string &path) {
      return scope == 2 ? true : scope == 0 ? path == named : below(path, named);
    };
    // What the library takes: the conflicts in scope and the files the merge wrote there.
    std::set<std::string> taken;
    std::map<std::string, std::string> taken_respelled;  // the merge's spelling -> this side's
    std::set<std::string> respelled_by_folders;  // those spelled so by a folder without files
    for (const std::string &path : conflicts)
      if (in_scope(path)) taken.insert(path);
    if (scope != 0) {
      for (const std::string &path : git_only) {
        const auto now = merged.find(path), was = before.find(path);
        const bool changed = now == merged.end() ? was != before.end() : was == before.end() || was->second != now->second;
        if (in_scope(path) && changed) taken.insert(path);
      }
      for (const auto &[path, what] : merged_outside) {
        const auto was = before.find(path);
        if (in_scope(path) && (was == before.end() || was->second != what)) taken.insert(path);
      }
      for (const auto &[path, what] : before)
        if (in_scope(path) && !side_file_name(path) && !merged.count(path)) taken.insert(path);
      // A folder the other side renamed in case is one node, which the merge staged under the new
      // spelling: this side's file in it that the merge took out (the other side deleted it, or
      // made a folder of its name) is taken back under that spelling, where git holds it under the
      // old one, beside the merge's files under the new one. Git's checkout of it is moved there.
      // A folder that holds no files any more (the other side emptied it, keeping the folders in
      // it) stands on disk in the merge's spelling all the same.
      std::map<std::string, std::string> folders_left;  // lower case -> the spelling on disk
      for (const auto &[path, what] : read_tree(library_.root()))
        if (what == "d") folders_left.emplace(lower(path), path);
      for (const auto &[path, what] : before) {
        if (side_file_name(path) || merged.count(path)) continue;
        std::string as;  // the path, each folder on it spelled as the merge left it
        bool by_folders = false;  // a spelling on it from a folder without files
        for (std::size_t start = 0, slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
          const std::string folder = as + path.substr(start, slash - start);
          const auto spelled = std::find_if(merged.begin(), merged.end(), [&](const auto &entry) {
            return lower(entry.first).starts_with(lower(folder) + "/");
          });
          const bool kept = std::any_of(merged.begin(), merged.end(), [&](const auto &entry) { return below(entry.first, folder); });
          const auto left = folders_left.find(lower(folder));
          if (!kept && spelled == merged.end() && left != folders_left.end() && left->second != folder) {
            as = left->second + "/";
            by_folders = true;
            continue;
          }
          as = (kept || spelled == merged.end() ? folder : spelled->first.substr(0, folder.size())) + "/";
        }
        as += path.substr(path.rfind('/') + 1);
        const bool staged = std::any_of(merged.begin(), merged.end(), [&](const auto &entry) { return lower(entry.first) == lower(as); });
        if (as != path && !staged && in_scope(as)) {
          taken_respelled[as] = path;
          if (by_folders) respelled_by_folders.insert(as);
        }
      }
      // A file the other side changed is one the merge staged, though the merge left it as this
      // side had it (a rename in case on that side to the spelling this side gave it too, beside
      // this side's change of its bytes or mode, which git without rename detection stops at as
      // two files added): the side taken writes it too.
      const std::vector<std::string> base_files = nul_entries(git_.run({"ls-tree", "-r", "--name-only", "-z", base}).out);
      const std::vector<std::string> other_files = nul_entries(git_.run({"ls-tree", "-r", "--name-only", "-z", other}).out);
      const auto spelled_in = [&](const std::vector<std::string> &files, const std::string &path) {
        std::vector<std::string> found;
        for (const std::string &entry : files)
          if (lower(entry) == lower(path)) found.push_back(entry);
        return found;
      };
      const auto changed_there = [&](const std::string &path) {
        if (!merged.count(path)) return false;
        const std::vector<std::string> was = spelled_in(base_files, path), now = spelled_in(other_files, path);
        if (was.size() != 1 || now.size() != 1) return false;
        if (was.front() != now.front()) return true;
        const std::optional<std::string> old = version(base, was.front()), there = version(other, now.front());
        if (old == there) return false;
        // Each of the bytes and the mode that the other side changed as this side has it too
        // (both sides changed the bytes alike, this one its mode as well, say): the other side
        // brought nothing, the merge staged nothing there, and the side taken writes nothing.
        const auto here = before.find(path);
        if (!old || !there || here == before.end()) return true;
        const bool mode_here = (*there)[0] == (*old)[0] || (*there)[0] == here->second[0];
        const bool bytes_here = there->substr(2) == old->substr(2) || there->substr(2) == here->second.substr(2);
        return !mode_here || !bytes_here;
      };
      std::vector<std::string> beside;
      for (const std::string &path : git_only) beside.push_back(path);
      for (const auto &[path, what] : merged_outside) beside.push_back(path);
      for (const std::string &path : beside)
        if (in_scope(path) && !taken.count(path) && changed_there(path)) {
          taken.insert(path);
          ++counts["files merged as this side had them, changed on the other, taken with a side"];
        }
    }
    // A conflict of git's that the library merged under another spelling, where git's tree has
    // a file on the way to that spelling (one side's file against the other side's folder, the
    // two spelled apart): git's tree cannot hold the library's file there, so the step passes.
    for (const auto &[path, as] : merged_as) {
      if (taken.count(path) || at_or_below_against(path)) continue;
      for (fs::path up = fs::u8path(as).parent_path(); !up.empty(); up = up.parent_path()) {
        const fs::file_status status = fs::symlink_status(git_.root() / up);
        if (fs::exists(status) && !fs::is_directory(status))
          return passed_by("a name git spells otherwise below a file of git's");
      }
    }
    const auto holds = [&](const std::string &path) {
      return git_.run({"cat-file", "-e", revision + ":" + path}).status == 0;
    };
    // A name is one node whatever its case: where the side taken holds the file only in another
    // spelling, the library writes it under the name the merge staged (see the list at the top),
    // and git's checkout of that spelling is moved there; a file against a folder aside (below).
    const std::vector<std::string> side_files = nul_entries(git_.run({"ls-tree", "-r", "--name-only", "-z", revision}).out);
    const auto spelled_otherwise = [&](const std::string &path) -> std::string {
      if (holds(path)) return "";
      for (const std::string &entry : side_files)
        if (lower(entry) == lower(path)) return entry;
      return "";
    };
    // A file against a folder is one conflict of the whole name: the side taken there comes in as
    // that side spells the name (in the folder the merge laid the conflict in), unless the disk
    // holds an entry under each spelling, which one name cannot stand for.
    std::string against_as = against;
    if (!against.empty())
      if (const std::string spelled = spelled_otherwise(against); !spelled.empty()) {
        const std::size_t slash = against.rfind('/');
        const std::string as = (slash == std::string::npos ? "" : against.substr(0, slash + 1)) +
                               spelled.substr(spelled.rfind('/') + 1);
        const auto on_disk = [&](const std::string &path) {
          return fs::exists(fs::symlink_status(library_.root() / fs::u8path(path)));
        };
        if (!(on_disk(against) && on_disk(as))) against_as = as;
      }
    note("take " + side + " for " + (scope == 2 ? std::string("the whole working copy") : named));
    ++counts[std::string("sides taken (") + side + ", " + (scope == 0 ? "a path" : scope == 1 ? "a folder" : "the whole copy") + ")"];
    const bool spelled_twice_before = names_in_two_cases(read_tree(library_.root()));
    Calls took;
    if (took.failed(library_.resolve_side(took, called, theirs)))
      return fail("resolve " + side + " failed: " + took.first_error() + took.last_logs()), true;
    // Taken over a folder or the whole copy, a side leaves no second spelling of a name (a path
    // named alone may: git's checkout of it leaves the other side's entry of the other spelling too).
    if (scope != 0 &&
        spelled_twice_by(spelled_twice_before,
                         "taking " + side + " for " + (scope == 2 ? std::string("the whole working copy") : named)))
      return true;
    // Git's conflicts that merged here and that the side taken leaves alone: the library's file.
    for (const std::string &path : git_only) {
      if (taken.count(path) || at_or_below_against(path)) continue;
      if (const auto as = merged_as.find(path); as != merged_as.end()) {
        note("  (git's conflict at " + path + " settled as the library merged it, at " + as->second + ")");
        if (git_.run({"rm", "-q", "-f", "--ignore-unmatch", "--", path}).status != 0) return fail("git rm " + path + " failed"), true;
        const fs::path at = git_.root() / fs::u8path(as->second);
        fs::create_directories(at.parent_path());
        fs::copy_file(library_.root() / fs::u8path(as->second), at, fs::copy_options::overwrite_existing);
        const fs::perms all = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
        fs::permissions(at, all, merged.at(as->second).starts_with("x:") ? fs::perm_options::add : fs::perm_options::remove);
        if (git_.run({"add", "--", as->second}).status != 0) return fail("git add " + as->second + " failed"), true;
        ++counts["conflicts of git's settled as the library merged them under another spelling"];
        continue;
      }
      const auto now = merged.find(path);
      const fs::path there = git_.root() / fs::u8path(path);
      if (now == merged.end()) {
        if (git_.run({"rm", "-q", "-f", "--ignore-unmatch", "--", path}).status != 0) return fail("git rm " + path + " failed"), true;
        continue;
      }
      fs::remove(there);
      fs::create_directories(there.parent_path());
      fs::copy_file(library_.root() / fs::u8path(path), there);
      const fs::perms all = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
      fs::permissions(there, all, now->second.starts_with("x:") ? fs::perm_options::add : fs::perm_options::remove);
      if (git_.run({"add", "--", path}).status != 0) return fail("git add " + path + " failed"), true;
      ++counts["conflicts of git's settled as the library merged them"];
    }
    const auto check_out_respelled = [&](const std::string &path, const std::string &spelled) {
      note("  (" + path + " taken from " + spelled + " in another case)");
      ++counts["sides taken of a name the side holds in another case"];
      fs::create_directories((git_.root() / fs::u8path(path)).parent_path());
      return git_.run({"checkout", "-q", revision, "--", spelled}).status == 0 &&
             git_.run({"mv", "-f", "--", spelled, path}).status == 0;
    };
    if (!against.empty()) {
      // A file against a folder: what git holds at, below and beside the name goes (its file
      // moved aside as P~HEAD or P~BRANCH too), and that side's file or folder comes in its place,
      // `git checkout HEAD|OTHER -- P`.
      ++counts["sides taken of a file against a folder"];
      const std::vector<std::string> names = {against, against + "~HEAD", against + "~" + other};
      std::vector<std::string> args = {"rm", "-r", "-q", "-f", "--cached", "--ignore-unmatch", "--"};
      args.insert(args.end(), names.begin(), names.end());
      if (git_.run(args).status != 0) return fail("git rm " + against + " failed"), true;
      // Where git's index holds the name as a file too (the base's file, which both sides took
      // elsewhere, beside this side's folder there), `git rm -r` takes that entry alone: the
      // folder's entries below it go as well, or git's abort would not give them back.
      std::set<std::string> below_name;
      for (const std::string &path : nul_entries(git_.run({"ls-files", "-z", "--", against + "/"}).out))
        if (!path.empty()) below_name.insert(path);
      if (!below_name.empty()) {
        std::vector<std::string> dropping = {"rm", "-q", "-f", "--cached", "--ignore-unmatch", "--"};
        dropping.insert(dropping.end(), below_name.begin(), below_name.end());
        if (git_.run(dropping).status != 0) return fail("git rm below " + against + " failed"), true;
      }
      for (const std::string &name : names) {
        // A side name past the longest a folder entry may be was never written.
        std::error_code error;
        fs::remove_all(git_.root() / fs::u8path(name), error);
        if (error && error != std::errc::filename_too_long) return fail("removing " + name + ": " + error.message()), true;
      }
      if (holds(against) && git_.run({"checkout", "-q", revision, "--", against}).status != 0)
        return fail("git checkout " + revision + " -- " + against + " failed"), true;
      if (const std::string spelled = spelled_otherwise(against); !spelled.empty()) {
        if (against_as != against) {
          note("  (" + against + " taken as that side spells it, " + against_as + ")");
          ++counts["sides taken of a file against a folder under that side's spelling"];
        }
        const bool checked_out = against_as == spelled ? git_.run({"checkout", "-q", revision, "--", spelled}).status == 0
                                                       : check_out_respelled(against_as, spelled);
        if (!checked_out) return fail("git checkout " + revision + " -- " + spelled + " failed"), true;
      }
    }
    // A conflict git holds under another spelling: what git has there goes, and that side's
    // file comes in the library's name as for any other name.
    for (const auto &[path, spelling] : respelled) {
      if (!taken.count(path)) continue;
      note("  (" + path + " is git's conflict at " + spelling + ")");
      ++counts["sides taken of a conflict git spells in another case"];
      if (git_.run({"rm", "-q", "-f", "--ignore-unmatch", "--", spelling}).status != 0)
        return fail("git rm " + spelling + " failed"), true;
    }
    std::vector<std::string> gone, written;
    for (const std::string &path : taken)
      if (path != against) (holds(path) ? written : gone).push_back(path);
    for (const std::string &path : gone)
      if (git_.run({"rm", "-q", "-f", "--ignore-unmatch", "--", path}).status != 0) return fail("git rm " + path + " failed"), true;
    for (const std::string &path : gone)
      if (const std::string spelled = spelled_otherwise(path); !spelled.empty() && !taken.count(spelled) &&
                                                              !check_out_respelled(path, spelled))
        return fail("git checkout " + revision + " -- " + spelled + " failed"), true;
    for (const std::string &path : written) {
      bool staged_side = false;
      if (conflicted(path) || git_conflicted(path)) {
        const std::string stage = theirs ? "3" : "2";
        std::string wanted = git_.run({"ls-tree", revision, "--", path}).out;  // "mode blob id\tpath"
        wanted = wanted.substr(0, wanted.find('\t'));
        for (const std::string &entry : nul_entries(git_.run({"ls-files", "-u", "-z", "--", path}).out)) {
          // "mode id stage\tpath"
          const std::size_t tab = entry.find('\t');
          if (tab == std::string::npos || tab < 2 || entry.substr(tab - 1, 1) != stage) continue;
          const std::string id_mode = entry.substr(0, tab - 2);
          const std::size_t space = id_mode.find(' ');
          staged_side = space != std::string::npos && wanted == id_mode.substr(0, space) + " blob " + id_mode.substr(space + 1);
        }
      }
      if (staged_side) {
        if (git_.run({"checkout", "-q", theirs ? "--theirs" : "--ours", "--", path}).status != 0 ||
            git_.run({"add", "--", path}).status != 0)
          return fail("git checkout --" + std::string(theirs ? "theirs" : "ours") + " " + path + " failed"), true;
      } else {
        if (conflicted(path)) ++counts["sides taken of a conflict whose stage git took from another path"];
        if (git_.run({"checkout", "-q", revision, "--", path}).status != 0)
          return fail("git checkout " + revision + " -- " + path + " failed"), true;
      }
    }
    for (const auto &[path, spelled] : taken_respelled) {
      if (!holds(spelled)) continue;
      note("  (" + path + " taken from " + spelled + " under the old spelling of a folder renamed in case)");
      ++counts["sides taken of a file under the old spelling of a folder the other side renamed in case"];
      if (respelled_by_folders.count(path))
        ++counts["sides taken of a file under the old spelling of a folder renamed in case and left without files"];
      fs::create_directories((git_.root() / fs::u8path(path)).parent_path());
      if (git_.run({"checkout", "-q", revision, "--", spelled}).status != 0 || git_.run({"mv", "-f", "--", spelled, path}).status != 0)
        return fail("git checkout " + revision + " -- " + spelled + " failed"), true;
    }
    for (const auto &[path, spelled] : clean_as) {
      note("  (" + spelled + " merged here, " + path + " in git)");
      ++counts["files merged under another spelling than git's where a side was taken"];
      fs::create_directories((git_.root() / fs::u8path(spelled)).parent_path());
      if (git_.run({"mv", "-f", "--", path, spelled}).status != 0) return fail("git mv " + path + " failed"), true;
    }
    for (const std::string &path : held_back) {
      note("  (the move out of " + path + " held back, " + (theirs ? "made" : "given up") + ")");
      ++counts[theirs ? "held-back moves made by taking theirs" : "held-back moves given up by taking mine"];
      if (!theirs && git_.run({"checkout", "-q", "HEAD", "--", path}).status != 0)
        return fail("git checkout HEAD -- " + path + " failed"), true;
      if (!theirs) given_up_.insert(path);
    }
    std::vector<std::string> left;
    // A conflict below the folder of a file against a folder went with it, in both: the side's
    // entry took the name whole (git's index below it was cleared above).
    for (const std::string &path : conflicts)
      if (!taken.count(path) && !at_or_below_against(path)) left.push_back(path);
    {
      // Both trees now hold what the side taken holds, and the conflicts left in each one's form.
      const auto without_left = [&](const Tree &tree) {
        Tree out;
        for (const auto &[path, what] : tree)
          if (!side_file_name(path) && std::find(left.begin(), left.end(), path) == left.end() &&
              std::none_of(left.begin(), left.end(), [&](const std::string &at) { return in_git(at) == path; }))
            out.emplace(path, what);
        return out;
      };
      Tree ours = without_left(files_of(library_.root())), git = without_left(files_of(git_.root()));
      // A file the side taken holds in another letter case than the merge wrote it keeps the
      // merge's spelling here (the staged name is kept, one node whatever its case), where git
      // writes that side's: git's file takes the library's name, and the walk goes on.
      for (const auto &[path, what] : ours) {
        if (git.count(path) || !merged.count(path)) continue;
        const auto spelled = std::find_if(git.begin(), git.end(), [&](const auto &entry) {
          return !ours.count(entry.first) && lower(entry.first) == lower(path) && entry.second == what;
        });
        if (spelled == git.end()) continue;
        note("  (" + path + " keeps the merge's spelling, git's " + spelled->first + ")");
        fs::create_directories((git_.root() / fs::u8path(path)).parent_path());
        if (git_.run({"mv", "-f", "--", spelled->first, path}).status != 0) return fail("git mv " + spelled->first + " failed"), true;
        ++counts["names kept in the merge's spelling where a side was taken"];
      }
      git = without_left(files_of(git_.root()));
      if (ours != git)
        return fail("working trees differ after taking " + side + ":\n" + describe_difference(ours, git) + took.last_logs()), true;
      // No side file stays beside a conflict taken.
      for (const std::string &path : conflicts)
        if (taken.count(path))
          for (const auto &[entry, what] : files_of(library_.root()))
            if (side_file_name(entry) && entry.rfind(path + "~", 0) == 0 && !before.count(entry))
              return fail("taking " + side + " left the side file " + entry), true;
    }
    if (roll(4) == 0) {
      ++counts["merges aborted after taking a side"];
      undo_merge(true, "an abort after taking " + side);
      return true;
    }
    for (const std::string &path : left) {
      // A conflict that lays one side's file in its name as that side has it (the other side's
      // file where both moved one file two ways), where git merged the other side's change of
      // mode into the same bytes, or into both sides' edits where git too stops at the two ways
      // (one side's stage alone in that name): the settled file keeps the mode of the file the
      // user has, so git's takes the library's.
      const fs::path here = library_.root() / fs::u8path(path), there = git_.root() / fs::u8path(in_git(path));
      if (fs::is_regular_file(fs::symlink_status(here)) && fs::is_regular_file(fs::symlink_status(there))) {
        const Tree laid = files_of(library_.root());
        const auto mine = laid.find(path);
        const auto bytes = file_bytes(there);
        const std::string git_version =
            std::string((fs::status(there).permissions() & fs::perms::owner_exec) != fs::perms::none ? "x:" : "f:") +
            std::string(bytes.begin(), bytes.end());
        const auto one_side_staged = [&] {
          std::set<char> stages;
          std::istringstream lines(git_.run({"ls-files", "-s", "--", in_git(path)}).out);
          for (std::string line; std::getline(lines, line);)
            if (const auto tab = line.find('\t'); tab != std::string::npos && tab >= 1) stages.insert(line[tab - 1]);
          return stages == std::set<char>{'2'} || stages == std::set<char>{'3'};
        };
        if (mine != laid.end() && mine->second != git_version && mine->second.substr(0, 2) != git_version.substr(0, 2) &&
            (mine->second.substr(2) == git_version.substr(2) || one_side_staged()) &&
            (version("HEAD", path) == mine->second || version(other, path) == mine->second)) {
          note("  (the mode of " + path + " as the side laid there has it, git merged the other's)");
          ++counts["modes of a conflict laid as one side's file, where git merged the other's"];
          const fs::perms all = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
          fs::permissions(there, all, mine->second.starts_with("x:") ? fs::perm_options::add : fs::perm_options::remove);
        }
      }
      // A file of the base one side made anew in its name in another case, whose mode the other
      // side changed: one name here, whose conflict keeps the changing side's mode (merged into
      // the new content, or the local file's own where the new one is another file), where git
      // holds the new spelling apart, in the replacing side's mode (see the list at the top).
      // Git's file in the library's spelling is the one settled (its conflict under the old
      // spelling is removed): it takes the library's mode.
      if (const fs::path named = git_.root() / fs::u8path(path);
          fs::is_regular_file(fs::symlink_status(here)) && fs::is_regular_file(fs::symlink_status(named))) {
        const bool mode = (fs::status(here).permissions() & fs::perms::owner_exec) != fs::perms::none;
        if (mode != ((fs::status(named).permissions() & fs::perms::owner_exec) != fs::perms::none) &&
            made_anew_beside_a_mode_change(path, other, mode)) {
          note("  (the mode of " + path + " as the side that changed it has it, git kept the new file's)");
          ++counts["modes of names made anew in another case and changed on the other side where a side was taken"];
          const fs::perms all = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
          fs::permissions(named, all, mode ? fs::perm_options::add : fs::perm_options::remove);
        }
      }
      // A file the other side moved into the name of this side's file in another case: the
      // conflict of that name leaves this side's file, where git stops at this side's file
      // under its own spelling and merges the moved file into the library's, its mode with it
      // (see the list at the top): the settled file keeps the mode of the file the user has,
      // so git's in the library's name takes the library's.
      if (const std::string spelling = in_git(path); spelling != path) {
        const fs::path named = git_.root() / fs::u8path(path);
        const std::optional<std::string> mine = version("HEAD", spelling);
        if (fs::is_regular_file(fs::symlink_status(here)) && fs::is_regular_file(fs::symlink_status(named)) && mine &&
            !version("HEAD", path)) {
          const bool mode = (fs::status(here).permissions() & fs::perms::owner_exec) != fs::perms::none;
          if (mode == mine->starts_with("x:") &&
              mode != ((fs::status(named).permissions() & fs::perms::owner_exec) != fs::perms::none)) {
            note("  (the mode of " + path + " as this side's file has it, git merged the other side's moved into it)");
            ++counts["modes of a conflict git spells otherwise as this side's file has it"];
            const fs::perms all = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
            fs::permissions(named, all, mode ? fs::perm_options::add : fs::perm_options::remove);
          }
        }
      }
      note("settle " + path);
      // Git's conflict under another spelling is settled in the library's name. Its working
      // file goes there first, as the library's stands in place, so that the settled file keeps
      // the mode git's had (written anew, it would take the default one).
      if (const std::string spelling = in_git(path); spelling != path) {
        const fs::path from = git_.root() / fs::u8path(spelling), to = git_.root() / fs::u8path(path);
        bool moved = false;
        if (fs::is_regular_file(fs::symlink_status(from)) && !fs::exists(fs::symlink_status(to))) {
          std::error_code error;
          fs::create_directories(to.parent_path(), error);
          fs::rename(from, to, error);
          moved = !error;
        }
        const std::vector<std::string> dropping =
            moved ? std::vector<std::string>{"rm", "-q", "-f", "--cached", "--ignore-unmatch", "--", spelling}
                  : std::vector<std::string>{"rm", "-q", "-f", "--ignore-unmatch", "--", spelling};
        if (git_.run(dropping).status != 0) return fail("git rm " + spelling + " failed"), true;
      }
      put(path, "settled at step " + std::to_string(log_.size()) + "\n");
    }
    if (!left.empty()) {
      std::vector<std::string> absolute;
      for (const std::string &path : left) absolute.push_back(library_.at(path));
      Calls resolved;
      if (resolved.failed(library_.resolve(resolved, absolute))) return fail("resolve failed: " + resolved.first_error()), true;
    }
    // Now and then the user edits a file taken before the commit.
    std::vector<std::string> present_taken;
    for (const std::string &path : taken)
      if (fs::is_regular_file(fs::symlink_status(library_.root() / fs::u8path(path)))) present_taken.push_back(path);
    if (!present_taken.empty() && roll(3) == 0) {
      const std::string path = present_taken[roll(present_taken.size())];
      note("edit after taking " + side + " " + path);
      const auto bytes = file_bytes(library_.root() / fs::u8path(path));
      put(path, std::string(bytes.begin(), bytes.end()) + "edited after taking a side\n");
      ++counts["files taken from a side edited before the commit"];
    }
    if (!commit_both("the merge with " + side + " taken")) return true;
    ++counts["merges committed after taking a side"];
    compare_trees("a merge committed after taking " + side);
    users_files_.clear();
    return true;
  }

  // Where git stopped only at the old paths of files moved (or renamed in case) on one side
  // and edited on both, which the library followed to where they went (see the list at the
  // top): git's merge is made again with rename detection, everything else in it must be the
  // library's tree, and the library's files at those paths finish it. Git without rename
  // detection can stop at such paths while git with it stops instead where it guessed a move
  // of a file moved on disk, which is a deletion and an addition here: the library's tree then
  // holds, at each guessed path, what git's merge left there. Whether that was so.
  bool followed_moves(const std::string &other, const GitMerged &plain, const GitMerged &renames, const Tree &ours,
                      const DravRevisionCommitEventData &committed) {
    std::set<std::string> paths;
    std::string base = git_.run({"merge-base", "HEAD", other}).out;
    base = base.substr(0, base.find('\n'));
    const auto holds = [&](const std::string &revision, const std::string &path) {
      return git_.run({"cat-file", "-e", revision + ":" + path}).status == 0;
    };
    const auto version = [&](const std::string &revision, const std::string &path) {
      const bool executable = git_.run({"ls-tree", revision, "--", path}).out.starts_with("100755");
      return std::string(executable ? "x:" : "f:") + git_.run({"cat-file", "blob", revision + ":" + path}).out;
    };
    // Adds `path` and where the library took it to `paths`; whether it was a followed move.
    const auto follow = [&](const std::string &path) {
      // A file of the base renamed in case by both sides, each its own part of the path (one
      // its folder's name, the other its own): one node here, under both new spellings at once,
      // where git keeps two files and stops at the two renames.
      {
        std::set<std::string> spellings;
        for (const auto &[from, to] : moves_)
          if (from != to && lower(from) == lower(path) && lower(to) == lower(path) && holds(base, from) &&
              !holds("HEAD", from) && !holds(other, from))
            spellings.insert(to);
        if (spellings.size() >= 2) {
          for (const auto &[entry, what] : ours) {
            if (lower(entry) != lower(path)) continue;
            paths.insert(path);
            paths.insert(entry);
            return true;
          }
        }
      }
      // A file of the base moved with the move call on one side, which then moved another file
      // onto its old place: the comparison sees a file changed at the old place and the moved
      // one added there (a change keeps its path, and moves pair only a deletion with an
      // addition), so the moved file is that side's own addition here, where git follows two
      // moves of one file.
      if (ours.count(path) && !holds(base, path)) {
        for (const auto &[from, to] : moves_) {
          if (to != path || !holds(base, from)) continue;
          const bool onto = std::any_of(moves_.begin(), moves_.end(), [&](const auto &move) {
            return lower(move.second) == lower(from) && move.first != from;
          });
          const bool mine = holds("HEAD", path), theirs = holds(other, path);
          if (!onto || mine == theirs || ours.at(path) != version(mine ? "HEAD" : other, path)) continue;
          paths.insert(path);
          return true;
        }
      }
      // Both sides moved one file to this path (renamed it in case alike), which git, not
      // following one of the two, takes for two files added.
      if (ours.count(path) && holds("HEAD", path) && holds(other, path) && !holds(base, path) &&
          std::any_of(moves_.begin(), moves_.end(), [&](const auto &move) {
            return move.second == path && holds(base, move.first) && !holds("HEAD", move.first) &&
                   !holds(other, move.first);
          })) {
        paths.insert(path);
        return true;
      }
      // The end of one chain of moves of a file of the base that both sides took along, each
      // as far as its own spelling (one side renamed the folder in case, the other the folder
      // and then the file): one file here, two new files to git. The library holds it under
      // one of the two spellings, one node whatever its case (see the list at the top).
      const bool held_here = ours.count(path) || std::count_if(ours.begin(), ours.end(), [&](const auto &entry) {
                                                   return lower(entry.first) == lower(path);
                                                 }) == 1;
      if (held_here && !holds(base, path)) {
        const std::set<std::string> chain = moved_here_along(path);
        const auto somewhere = [&](const std::string &revision) {
          return std::any_of(chain.begin(), chain.end(), [&](const std::string &at) { return holds(revision, at); });
        };
        // The base's file left its place on both sides: a folder made in its name there holds
        // none of it.
        const auto file_at = [&](const std::string &revision, const std::string &at) {
          return git_.run({"cat-file", "-t", revision + ":" + at}).out == "blob\n";
        };
        const bool left_base = std::any_of(chain.begin(), chain.end(), [&](const std::string &from) {
          return from != path && holds(base, from) && !file_at("HEAD", from) && !file_at(other, from);
        });
        if (left_base && somewhere("HEAD") && somewhere(other) && (holds("HEAD", path) || holds(other, path))) {
          paths.insert(path);
          return true;
        }
      }
      // Where the file went, over any number of moves.
      std::set<std::string> reached = moved_on_from(path);
      // A folder on the way that this side spells in another letter case (renamed so, or a file
      // written in it under that spelling) is one node, which the working tree spells as this
      // side does (see the list at the top): the library holds the file there, git where the
      // call spelled it; both spellings go with the followed path. So with a folder the other
      // side renamed in case, which takes along what this side's call moved into it.
      std::set<std::string> held;
      for (const std::string &to : reached) {
        const std::string at = spelled_here(to, ours, other);
        if (!ours.count(at)) continue;
        held.insert(to);
        held.insert(at);
      }
      // A file of the base that two branches moved two ways before, one of them into its place
      // in the base: the other side took up the other branch's move in a merge (by taking that
      // branch's side where the two moves met, say) and holds the file where that branch's calls
      // took it, which the chain from the base's place does not reach (the walk knows moves by
      // their names only, and a side taken is no move of its own). The chain goes back to a
      // name the file had before and on from there. The library follows the file's identity
      // there, the other side's change of it with it, and so does git's rename detection: only
      // where git renamed the base's file to that place on that side and merged it there
      // cleanly, and the library holds git's file there (compared so, it goes with the followed
      // path).
      if (held.empty()) {
        const auto file_at = [&](const std::string &revision, const std::string &at) {
          return git_.run({"cat-file", "-t", revision + ":" + at}).out == "blob\n";
        };
        const bool mine = file_at("HEAD", path), theirs = file_at(other, path);
        if (!file_at(base, path) || mine == theirs || renames.unmerged.count(path)) return false;
        const std::string moving = mine ? other : "HEAD";
        // Where the calls took the file on from its earlier names: each place that a call
        // committed in a revision the moving side holds brought the file in.
        std::set<std::string> went;
        for (const std::string &from : moved_here_along(path))
          if (from != path) went.insert(from);
        for (const std::string &from : std::set<std::string>(went)) {
          const std::set<std::string> on = moved_on_from(from);
          went.insert(on.begin(), on.end());
        }
        const auto taken_up_there = [&](const std::string &to) {
          return std::any_of(moves_.begin(), moves_.end(), [&](const auto &move) {
            const auto found = move_commits_.find(move);
            return move.second == to && went.count(move.first) && found != move_commits_.end() &&
                   std::any_of(found->second.begin(), found->second.end(), [&](const std::string &commit) {
                     return git_.run({"merge-base", "--is-ancestor", commit, moving}).status == 0;
                   });
          });
        };
        for (const auto &[from, to] : git_renames(base, moving)) {
          if (from != path || renames.unmerged.count(to) || !taken_up_there(to)) continue;
          const auto in_git = renames.tree.find(to);
          if (!ours.count(to) || in_git == renames.tree.end() || in_git->second != ours.at(to)) return false;
          ++counts["files followed where another branch's move took them, taken up in a merge"];
          paths.insert(path);
          paths.insert(to);
          return true;
        }
        return false;
      }
      paths.insert(path);
      paths.insert(held.begin(), held.end());
      return true;
    };
    // A guess of git's: a path that the base does not hold and that no move call took a file of
    // the base to, which the library's tree holds (what it holds there is compared below); or
    // the base's file that git takes for moved, deleted here on both sides and moved by no call
    // that reached either side (a call on a branch of its own, whose work neither side holds, is
    // none: neither holds where it took the file, over any number of moves). A side that made a
    // folder of the file's name no longer holds the file either: the replaced file is gone there
    // as a deleted one is, and the folder is compared with the rest of the tree below. So with
    // where a call took it: a folder made there after the file moved on from there on disk.
    const auto holds_file = [&](const std::string &revision, const std::string &path) {
      return git_.run({"cat-file", "-t", revision + ":" + path}).out == "blob\n";
    };
    // Where `path` came from over the moves either side holds: a move committed only on a
    // branch neither side took up (a rename of case there too) brought nothing here.
    const auto origins_of = [&](const std::string &path) {
      const auto held_by_a_side = [&](const std::pair<std::string, std::string> &move) {
        const auto found = move_commits_.find(move);
        if (found == move_commits_.end()) return true;
        return std::any_of(found->second.begin(), found->second.end(), [&](const std::string &commit) {
          return git_.run({"merge-base", "--is-ancestor", commit, "HEAD"}).status == 0 ||
                 git_.run({"merge-base", "--is-ancestor", commit, other}).status == 0;
        });
      };
      std::set<std::string> origins = {path};
      for (bool grew = true; grew;) {
        grew = false;
        for (const auto &move : moves_)
          if (origins.count(move.second) && held_by_a_side(move) && origins.insert(move.first).second) grew = true;
      }
      return origins;
    };
    const auto guess = [&](const std::string &path) {
      if (holds(base, path)) {
        if (ours.count(path) || holds_file("HEAD", path) || holds_file(other, path)) return false;
        std::set<std::string> reached = moved_on_from(path);
        return std::none_of(reached.begin(), reached.end(),
                            [&](const std::string &to) { return holds_file("HEAD", to) || holds_file(other, to); });
      }
      if (!ours.count(spelled_here(path, ours, other))) return false;
      const std::set<std::string> origins = origins_of(path);
      if (std::none_of(origins.begin(), origins.end(), [&](const std::string &from) { return holds(base, from); }))
        return true;
      // The base's file moved to `path` with the move call only on one side, which then deleted
      // it, and moved on disk to `path` on the other: a deletion on both sides here, beside the
      // other side's addition of a file of its own (see the list at the top), where git takes
      // the two for one file renamed, and deleted on one side. Git leaves the keeping side's
      // file at `path`, which the library's tree must hold.
      const bool mine = holds_file("HEAD", path), theirs = holds_file(other, path);
      if (mine == theirs || !ours.count(path)) return false;
      const std::string keeping = mine ? "HEAD" : other, deleting = mine ? other : "HEAD";
      const std::string deleting_branch = mine ? other : current_;
      if (ours.at(path) != version(keeping, path)) return false;
      if (std::any_of(origins.begin(), origins.end(), [&](const std::string &at) { return holds(deleting, at); }))
        return false;
      for (const auto &[move, branches] : move_branches_)
        if (origins.count(move.second) && branches != std::set<std::string>{deleting_branch}) return false;
      ++counts["files moved with the call and deleted on one side, moved on disk to the same place on the other"];
      return true;
    };
    // Another guess of git's: its rename to `path` of a file of the base other than the one a
    // move call (a rename of case included) took there, of the very same bytes, against the
    // deletion of that other file on the side that kept the moved file's old path as the base
    // has it. Git stops at the rename against the deletion; the library follows the move the
    // user made (see the list at the top), which the other side did not touch, and takes the
    // other file away on both sides, as both deleted it: `path` holds the moving side's version.
    const auto renamed_from_a_twin = [&](const std::string &path) {
      if (holds(base, path) || !ours.count(path)) return false;
      const bool mine = holds("HEAD", path), theirs = holds(other, path);
      if (mine == theirs) return false;
      const std::string moving = mine ? "HEAD" : other, staying = mine ? other : "HEAD";
      if (ours.at(path) != version(moving, path)) return false;
      const std::vector<std::string> base_files =
          nul_entries(git_.run({"ls-tree", "-r", "-z", "--name-only", base}).out);
      return std::any_of(moves_.begin(), moves_.end(), [&](const auto &move) {
        const auto &[from, to] = move;
        if (to != path || ours.count(from) || !holds(base, from) || holds(moving, from) || !holds(staying, from))
          return false;
        const std::string bytes = version(base, from);
        if (version(staying, from) != bytes) return false;
        return std::any_of(base_files.begin(), base_files.end(), [&](const std::string &twin) {
          return !twin.empty() && twin != from && !holds(moving, twin) && !holds(staying, twin) &&
                 !ours.count(twin) && version(base, twin) == bytes;
        });
      });
    };
    // The same guess where the side that kept the moved file's old path changed the file there
    // (its bytes or its mode) and deleted the twin: the change follows the move here, so `path`
    // holds the file merged (each of bytes and mode from the side that changed it), while git,
    // having taken the twin for the moved file, stops at its rename against the deletion and
    // carries the change to where it took the moved file on the moving side, a file of that
    // side's own here (one node whatever its case, spelled as the tree spells its folders).
    // Those places go with the followed paths; whether that was so.
    const auto renamed_from_a_changed_twin = [&](const std::string &path) {
      if (holds(base, path) || !ours.count(path)) return false;
      const bool mine = holds_file("HEAD", path), theirs = holds_file(other, path);
      if (mine == theirs) return false;
      const std::string moving = mine ? "HEAD" : other, staying = mine ? other : "HEAD";
      // Git's renames on the moving side, from the base: each new path and where it came from.
      std::map<std::string, std::string> renamed;
      for (const auto &[from, to] : git_renames(base, moving)) renamed[to] = from;
      const auto twin = renamed.find(path);
      if (twin == renamed.end() || !holds_file(base, twin->second) || holds(moving, twin->second) ||
          holds(staying, twin->second) || ours.count(twin->second))
        return false;
      // One of two sides' version of one attribute against the base's: the one that changed it.
      const auto merged = [](const std::string &was, const std::string &here, const std::string &there) {
        return here == was ? std::optional<std::string>(there)
                           : there == was || there == here ? std::optional<std::string>(here) : std::nullopt;
      };
      for (const std::string &from : origins_of(path)) {
        if (from == path || from == twin->second || !holds_file(base, from) || holds(moving, from) ||
            !holds_file(staying, from) || ours.count(from))
          continue;
        const std::string was = version(base, from), moved = version(moving, path), kept = version(staying, from);
        if (was.substr(2) != version(base, twin->second).substr(2) || kept == was) continue;
        const auto mode = merged(was.substr(0, 2), moved.substr(0, 2), kept.substr(0, 2));
        const auto bytes = merged(was.substr(2), moved.substr(2), kept.substr(2));
        if (!mode || !bytes || ours.at(path) != *mode + *bytes) continue;
        // Where git took the moved file on the moving side: that side's own file there.
        std::set<std::string> carried;
        for (const auto &[to, source] : renamed) {
          if (source != from) continue;
          const std::string at = spelled_here(to, ours, other);
          if (!ours.count(at) || ours.at(at) != version(moving, to)) return false;
          carried.insert({to, at});
        }
        paths.insert(carried.begin(), carried.end());
        return true;
      }
      return false;
    };
    // Another guess of git's: its rename to `path` of a file of the base that both sides
    // deleted (moved away on disk on one of them), against the deletion, where `path` is a file
    // that one side's move calls took there from files of the base the other side left as they
    // were. The library follows the calls (see the list at the top): the other side did nothing
    // to the moved file, so it merges cleanly with the moving side's version at `path`, and the
    // file git took for the source of the rename is deleted on both sides; git leaves the moving
    // side's version at `path` too, which the library's tree must hold. Only where no call took
    // git's source to `path`: a followed file the other side deleted or changed meets that here.
    const auto followed_from_a_file_left_alone = [&](const std::string &path) {
      if (holds(base, path) || !ours.count(path)) return false;
      const bool mine = holds_file("HEAD", path), theirs = holds_file(other, path);
      if (mine == theirs) return false;
      const std::string moving = mine ? "HEAD" : other, staying = mine ? other : "HEAD";
      if (ours.at(path) != version(moving, path)) return false;
      const std::set<std::string> origins = origins_of(path);
      std::vector<std::string> moved_files;
      for (const std::string &from : origins)
        if (from != path && holds(base, from)) moved_files.push_back(from);
      if (moved_files.empty()) return false;
      for (const std::string &from : moved_files)
        if (!holds_file(base, from) || holds(moving, from) || ours.count(from) || !holds_file(staying, from) ||
            version(staying, from) != version(base, from))
          return false;
      // Git's source of the rename: what its rename detection pairs with `path` on the moving side.
      for (const auto &[from, to] : git_renames(base, moving)) {
        if (to != path) continue;
        return holds_file(base, from) && !origins.count(from) && !holds(moving, from) && !holds(staying, from) &&
               !ours.count(from);
      }
      return false;
    };
    // A file of the base, still a file on the side that changed it, that the other side holds
    // only under another spelling of its name, which is where git with rename detection and the
    // library hold it, and nowhere else.
    // Whether the library's file at `respelled`, the name of the base's `path` that the side
    // `respelling` spells in another case, is the other side's (`keeping`) change of the file
    // merged by lines into that side's version, as the name's one node merges (see the list at
    // the top), where git's rename detection paired the base's file with a namesake of that
    // side's elsewhere, nearer in its bytes, and left the respelled name as that side has it.
    const auto merged_into_respelled = [&](const std::string &path, const std::string &respelled,
                                           const std::string &respelling, const std::string &keeping) {
      if (!ours.count(respelled)) return false;
      const std::string here = version(respelling, respelled), there = version(keeping, path);
      const std::optional<std::string> merged =
          merged_by_lines(here.substr(2), version(base, path).substr(2), there.substr(2));
      return merged && ours.at(respelled) == here.substr(0, 2) + *merged;
    };
    const auto respelled_on_one_side = [&](const std::string &path) {
      if (!holds_file(base, path) || ours.count(path) || renames.tree.count(path)) return false;
      const bool mine = holds_file("HEAD", path), theirs = holds_file(other, path);
      if (mine == theirs) return false;
      const std::string respelling = mine ? other : "HEAD";
      std::vector<std::string> spellings;
      for (const std::string &entry : nul_entries(git_.run({"ls-tree", "-r", "-z", "--name-only", respelling}).out))
        if (!entry.empty() && lower(entry) == lower(path)) spellings.push_back(entry);
      if (spellings.size() != 1) return false;
      const auto one_of_the_name = [&](const Tree &tree) {
        return std::count_if(tree.begin(), tree.end(), [&](const auto &entry) {
                 return lower(entry.first) == lower(path);
               }) == 1 &&
               tree.count(spellings.front());
      };
      if (!one_of_the_name(ours) || !one_of_the_name(renames.tree)) return false;
      const std::string &respelled = spellings.front();
      if (renames.tree.at(respelled) == ours.at(respelled)) return true;
      if (!merged_into_respelled(path, respelled, respelling, mine ? "HEAD" : other)) return false;
      paths.insert(respelled);
      ++counts["files respelled on one side that git pairs with a namesake elsewhere, merged by lines here"];
      return true;
    };
    // A file of the base moved with the move call, over any number of moves, into the name of a
    // file its side deleted, spelled in another case: the name is one node whatever its case, so
    // the arrival is that name's content changed and the moved file's old place deleted, as
    // under one spelling (see the list at the top). The other side, which deleted that old place
    // or moved the file away on disk, meets a deletion there: `path` holds the moving side's
    // version, where git follows the bytes two ways, or against the deletion, and stops.
    const auto moved_into_a_respelled_name = [&](const std::string &path) {
      if (holds(base, path) || !ours.count(path)) return false;
      const bool mine = holds_file("HEAD", path), theirs = holds_file(other, path);
      if (mine == theirs) return false;
      const std::string moving = mine ? "HEAD" : other, staying = mine ? other : "HEAD";
      if (ours.at(path) != version(moving, path)) return false;
      const std::vector<std::string> base_files =
          nul_entries(git_.run({"ls-tree", "-r", "-z", "--name-only", base}).out);
      if (std::none_of(base_files.begin(), base_files.end(), [&](const std::string &replaced) {
            return !replaced.empty() && replaced != path && lower(replaced) == lower(path) && !holds(moving, replaced);
          }))
        return false;
      const std::set<std::string> origins = moved_here_along(path);
      return std::any_of(origins.begin(), origins.end(), [&](const std::string &from) {
        return from != path && holds_file(base, from) && !holds(moving, from) && !holds(staying, from) &&
               !ours.count(from);
      });
    };
    // Another guess of git's against a deletion: its rename to `path`, a file one side added, of
    // a file of the base that both sides deleted (moved away on disk on one of them), where the
    // moves the walk knows by name lead to `path` from files of the base only through names the
    // moving side still holds those files at: a name that a call took a file out of, or into,
    // at some other time, where the file stayed, or that went on from such a name to another
    // place, where git's rename detection pairs it too and the library's tree holds it. Such a
    // chain took no file of the base to `path`, which is that side's own addition here (see the
    // list at the top), its version there; git leaves that version at `path` too.
    const auto guessed_beside_files_left_in_place = [&](const std::string &path) {
      if (holds(base, path) || !ours.count(path)) return false;
      const bool mine = holds_file("HEAD", path), theirs = holds_file(other, path);
      if (mine == theirs) return false;
      const std::string moving = mine ? "HEAD" : other, staying = mine ? other : "HEAD";
      if (ours.at(path) != version(moving, path)) return false;
      // Git's renames on the moving side, from the base: where each file of the base went.
      const std::vector<std::pair<std::string, std::string>> renamed = git_renames(base, moving);
      std::map<std::string, std::string> renamed_to;
      for (const auto &[from, to] : renamed) renamed_to[from] = to;
      const std::set<std::string> origins = origins_of(path);
      for (const std::string &from : origins) {
        if (from == path || !holds(base, from) || holds_file(moving, from)) continue;
        const auto went = renamed_to.find(from);
        if (went != renamed_to.end() && went->second != path && holds_file(moving, went->second) &&
            ours.count(spelled_here(went->second, ours, other)))
          continue;
        return false;
      }
      for (const auto &[from, to] : renamed) {
        if (to != path) continue;
        return holds_file(base, from) && !origins.count(from) && !holds(moving, from) && !holds(staying, from) &&
               !ours.count(from);
      }
      return false;
    };
    const auto spelled_twice_in_git = [&](const std::string &path) {
      const auto spellings = [&](const Tree &tree) {
        return std::count_if(tree.begin(), tree.end(),
                             [&](const auto &entry) { return lower(entry.first) == lower(path); });
      };
      if (!renames.tree.count(path) || spellings(renames.tree) < 2 || spellings(ours) != 1) return false;
      const auto here = std::find_if(ours.begin(), ours.end(),
                                     [&](const auto &entry) { return lower(entry.first) == lower(path); });
      return std::any_of(renames.tree.begin(), renames.tree.end(), [&](const auto &entry) {
        return entry.first != path && lower(entry.first) == lower(path) && entry.second == here->second;
      });
    };
    // Where git stopped at a folder's name one side made a file of, keeping that side's file
    // beside it as "path~side", and the library holds that file at the name: both go with the
    // followed paths, counted under `counter`. Whether that was so.
    const auto kept_beside_the_folder = [&](const std::string &path, const char *counter) {
      const std::string keeping = holds_file("HEAD", path) ? "HEAD" : other;
      const auto beside = renames.tree.find(path + "~" + keeping);
      if (!ours.count(path) || ours.at(path) != version(keeping, path) || beside == renames.tree.end() ||
          beside->second != ours.at(path))
        return false;
      paths.insert(path);
      paths.insert(beside->first);
      ++counts[counter];
      return true;
    };
    const bool guessed = !std::all_of(renames.unmerged.begin(), renames.unmerged.end(), follow);
    std::set<std::string> added_guesses;  // where git guessed a move to a file one side added
    if (guessed) {
      paths.clear();
      std::set<std::string> stops = plain.unmerged;
      stops.insert(renames.unmerged.begin(), renames.unmerged.end());
      std::vector<std::string> unfollowed;
      for (const std::string &path : stops)
        if (!follow(path)) unfollowed.push_back(path);
      for (const std::string &path : unfollowed) {
        // Git without rename detection keeps the folder of a file it does not follow out of
        // it, and stops where one side (either) put a file in the folder's name; git with it
        // follows the file and merges there (what it merged is compared below).
        if (!renames.unmerged.count(path) && holds_file(other, path) != holds_file("HEAD", path) &&
            std::any_of(paths.begin(), paths.end(), [&](const std::string &followed) { return below(followed, path); }))
          continue;
        // Where the followed file's bytes changed on its way out (both sides changed them
        // alike, say), git with rename detection follows no move either: it stops at the old
        // path too, and at the folder's name, keeping the file of that name beside the folder
        // as "path~side". The library holds that side's file at the path: both go with the
        // followed paths (anything else git holds in the folder is compared below).
        if (renames.unmerged.count(path) && holds_file(other, path) != holds_file("HEAD", path) &&
            std::any_of(paths.begin(), paths.end(), [&](const std::string &followed) {
              return below(followed, path) && plain.unmerged.count(followed) && renames.unmerged.count(followed);
            })) {
          if (kept_beside_the_folder(path, "folders made files where git follows no changed file out of them")) continue;
        }
        // Git without rename detection sees a file of the base that one side holds under
        // another spelling (its folder's or its own) as deleted there and stops at the other
        // side's change of it; git with it pairs the two spellings and merges there, as the
        // library does with the one node of the name (see the list at the top). Only where git
        // with rename detection and the library both hold the file under that side's spelling
        // alone (what they hold there is compared below).
        if (!renames.unmerged.count(path) && respelled_on_one_side(path)) {
          ++counts["stops of git without renames at a file respelled on one side"];
          continue;
        }
        // A name git with rename detection keeps under two spellings and stops at (a file
        // renamed in case on one side and its folder on the other, or made anew in another case
        // there against the folder's rename in case), which the library holds once, one node
        // whatever its case (see the list at the top): what the trees hold there is compared
        // with the rest, as two spellings in git beside the followed moves, the library's file
        // being what git holds under another of the spellings than the stop (the stop's own
        // may be the base's file git kept where the library deleted it).
        if (renames.unmerged.count(path) && spelled_twice_in_git(path)) {
          ++counts["stops of git with renames at a name it keeps in two spellings"];
          continue;
        }
        if (renames.unmerged.count(path) && renamed_from_a_twin(path)) {
          ++counts["renames git took from another file of the same bytes"];
          continue;
        }
        if (renames.unmerged.count(path) && renamed_from_a_changed_twin(path)) {
          ++counts["renames git took from another file of the same bytes, where the moved one changed"];
          continue;
        }
        if (renames.unmerged.count(path) && followed_from_a_file_left_alone(path)) {
          ++counts["renames git guessed onto a followed file the other side left alone"];
          added_guesses.insert(path);
          continue;
        }
        if (renames.unmerged.count(path) && moved_into_a_respelled_name(path)) {
          ++counts["files moved with the call into a name their side deleted in another case"];
          continue;
        }
        if (renames.unmerged.count(path) && guessed_beside_files_left_in_place(path)) {
          ++counts["renames git guessed onto a file added beside files of the base left in place"];
          added_guesses.insert(path);
          continue;
        }
        // A folder of the base that one side made a file of, once its files moved away, where git
        // with rename detection guessed a move of one of those files that the library does not
        // make (moved on disk, a new file here): the guessed file's old place stays in git's
        // index, so git stops at the folder's name too and keeps that side's file beside it as
        // "path~side", where the library holds the file at the name.
        if (renames.unmerged.count(path) && !plain.unmerged.count(path) && holds(base, path) &&
            !holds_file(base, path) && holds_file(other, path) != holds_file("HEAD", path) &&
            std::any_of(renames.unmerged.begin(), renames.unmerged.end(), [&](const std::string &stop) {
              return below(stop, path) && holds_file(base, stop) && guess(stop);
            })) {
          if (kept_beside_the_folder(path, "folders made files where git keeps a file it guessed moved below them"))
            continue;
        }
        if (!guess(path)) return false;
        if (!holds(base, path)) added_guesses.insert(path);
      }
    } else if (paths.empty()) {
      return false;
    }
    const GitMerged kept = git_merge(other, GitMode::Renames, true);
    if (!kept.conflict || kept.unmerged != renames.unmerged) return fail("git's merge stopped elsewhere the second time"), true;
    // Git's two moves of one file, one to each side's new path, merge the file's content into
    // both new paths; here each is the file its side added, which must be that side's own.
    for (const std::string &path : added_guesses) {
      const std::string at = spelled_here(path, ours, other);
      const auto in_git = kept.tree.find(path);
      if (!ours.count(at)) continue;
      if (at == path && in_git != kept.tree.end() && in_git->second == ours.at(path)) continue;
      const bool mine = holds("HEAD", path), theirs = holds(other, path);
      if (mine == theirs || ours.at(at) != version(mine ? "HEAD" : other, path)) continue;
      paths.insert(path);
      paths.insert(at);
    }
    // A followed path where the library's tree holds a folder (the name taken after the move):
    // git, not following the move (it follows none of an empty file), kept the version it saw
    // changed there beside the folder ("path~branch"), the bytes the library took along the
    // move to where it went.
    for (const std::string &path : std::set<std::string>(paths)) {
      for (const std::string &side : {path + "~" + other, path + "~HEAD"}) {
        const auto in_git = kept.tree.find(side);
        if (in_git == kept.tree.end() || ours.count(side)) continue;
        if (std::any_of(paths.begin(), paths.end(), [&](const std::string &to) {
              const auto here = ours.find(to);
              return to != path && here != ours.end() && here->second == in_git->second;
            }))
          paths.insert(side);
      }
    }
    // A file the other side wrote in a folder it made anew in another spelling (the base's
    // folder of that name moved away there), where this side's folder still stands under the
    // base's spelling: the folder is one node here, spelled as this side does, and the file joins
    // it (see the list at the top), where git keeps the two folders apart. The library's file
    // and git's go with the followed paths, where they differ only in that folder's spelling
    // and hold the same bytes and mode; else the file under the new spelling would pass for a
    // second spelling of a followed file of its name, the library's left alone.
    {
      const auto is_folder = [&](const std::string &revision, const std::string &path) {
        return git_.run({"cat-file", "-t", revision + ":" + path}).out == "tree\n";
      };
      const auto parent = [](const std::string &path) {
        const std::size_t slash = path.rfind('/');
        return slash == std::string::npos ? std::string() : path.substr(0, slash);
      };
      for (const auto &[entry, what] : kept.tree) {
        const std::string folder = parent(entry);
        if (folder.empty() || paths.count(entry) || ours.count(entry) || kept.unmerged.count(entry) ||
            holds(base, entry) || holds("HEAD", entry) || !holds(other, entry) || version(other, entry) != what)
          continue;
        const std::string name = entry.substr(folder.size() + 1);
        std::vector<std::string> here;
        for (const auto &[mine, held] : ours)
          if (mine != entry && lower(mine) == lower(entry) && mine.substr(mine.rfind('/') + 1) == name) here.push_back(mine);
        if (here.size() != 1) continue;
        const std::string &joined = here.front();
        const std::string kept_folder = parent(joined);
        if (ours.at(joined) != what || kept.tree.count(joined) || paths.count(joined) || kept_folder == folder) continue;
        if (!is_folder(base, kept_folder) || !is_folder("HEAD", kept_folder) || holds(other, kept_folder) ||
            !is_folder(other, folder))
          continue;
        paths.insert(entry);
        paths.insert(joined);
        ++counts["files written in a folder made anew in another case that join the folder standing here"];
      }
    }
    // A followed file that git keeps under a second spelling too, one side's file as that side
    // spells it (one side renamed the file in case, the other its folder, and git, not pairing
    // the first rename, sees a file added), where the library holds one node of the name (one
    // node whatever its case, see the list at the top): that spelling goes with the followed
    // path, as the rest would otherwise show it alone.
    for (const std::string &path : std::set<std::string>(paths)) {
      const auto spelled = std::count_if(ours.begin(), ours.end(), [&](const auto &entry) {
        return lower(entry.first) == lower(path);
      });
      if (spelled != 1) continue;
      for (const auto &[entry, what] : kept.tree) {
        if (paths.count(entry) || ours.count(entry) || lower(entry) != lower(path) || holds(base, entry)) continue;
        const bool mine = holds("HEAD", entry), theirs = holds(other, entry);
        if (mine == theirs || what != version(mine ? "HEAD" : other, entry)) continue;
        paths.insert(entry);
        ++counts["second spellings in git of a followed file"];
      }
    }
    // A stop of git's left out under git's spelling of its folders, where the library holds the
    // very file git left there under another spelling of a folder on the way (a folder both
    // sides made is one node, which the working tree spells as this side does, and a folder the
    // other side renamed in case takes along what this side put in it; see the list at the
    // top): that spelling goes with the stop, as the rest would otherwise show the file alone.
    // Only where the two hold the same bytes and mode.
    for (const std::string &path : std::set<std::string>(paths)) {
      if (ours.count(path) || !kept.unmerged.count(path)) continue;
      const std::string at = spelled_here(path, ours, other);
      const auto in_git = kept.tree.find(path);
      if (at == path || paths.count(at) || !ours.count(at) || in_git == kept.tree.end() || in_git->second != ours.at(at))
        continue;
      paths.insert(at);
      ++counts["stops of git left out under the library's spelling of their folders"];
    }
    // A followed file of the base that one side spells in another case, where git followed it to
    // a namesake of that side's instead and left the respelled name as that side has it: the
    // library's respelled file, the other side's change merged into it by lines, goes with it.
    for (const std::string &path : std::set<std::string>(paths)) {
      if (!holds_file(base, path)) continue;
      const bool mine = holds_file("HEAD", path), theirs = holds_file(other, path);
      if (mine == theirs) continue;
      const std::string respelling = mine ? other : "HEAD", keeping = mine ? "HEAD" : other;
      for (const auto &[entry, what] : ours) {
        if (entry == path || lower(entry) != lower(path) || paths.count(entry) || !holds_file(respelling, entry))
          continue;
        const auto in_git = kept.tree.find(entry);
        if (in_git == kept.tree.end() || in_git->second != version(respelling, entry) ||
            !merged_into_respelled(path, entry, respelling, keeping))
          continue;
        paths.insert(entry);
        ++counts["files respelled on one side that git pairs with a namesake elsewhere, merged by lines here"];
      }
    }
    Tree rest_ours = without(ours, paths), rest_git = without(kept.tree, paths);
    for (const auto &[entry, what] : Tree(rest_ours)) {
      if (mode_followed_a_guess(other, base, entry, rest_ours, rest_git, ours).empty()) continue;
      paths.insert(entry);
      rest_ours.erase(entry);
      rest_git.erase(entry);
      ++counts["mode changes git took along a move it guessed"];
    }
    // A followed file that its side's calls moved unchanged, beside a copy of it that side added
    // (the same bytes and mode at another new path): git's rename detection takes the copy for
    // the moved file and carries the other side's change into it, where here the change went
    // along the calls (see the list at the top). Only where git's rename on that side pairs the
    // base's file with the copy, and the two trees hold the two places' files swapped: the
    // change where the calls took the file here and in the copy in git, the side's own bytes in
    // the other place. The copy goes with the followed paths. Where git stopped only elsewhere,
    // it merged the place the calls took the file to as that side's own file: that place goes
    // with the followed paths too, where each call on the way is a commit of that side's.
    const auto entry_at = [&](const std::string &revision, const std::string &path) {
      const std::string out = git_.run({"ls-tree", revision, "--", path}).out;
      return out.substr(0, out.find('\t'));
    };
    for (const auto &[copy, what] : Tree(rest_ours)) {
      const auto in_git = rest_git.find(copy);
      if (in_git == rest_git.end() || in_git->second == what || holds(base, copy)) continue;
      const bool mine = holds_file("HEAD", copy), theirs = holds_file(other, copy);
      if (mine == theirs) continue;
      const std::string side = mine ? "HEAD" : other;
      const std::string added = entry_at(side, copy);
      if (what != version(side, copy)) continue;
      for (const auto &[from, to] : git_renames(base, side)) {
        if (to != copy) continue;
        if (!holds_file(base, from) || holds(side, from) || entry_at(base, from) != added) break;
        const std::set<std::string> reached = moved_on_from(from);
        // Whether the side's own calls took the file from `from` to `moved`.
        const auto moved_there = [&](const std::string &moved) {
          std::set<std::string> along = {from};
          for (bool grew = true; grew && !along.count(moved);) {
            grew = false;
            for (const auto &move : moves_) {
              const auto found = move_commits_.find(move);
              if (!along.count(move.first) || along.count(move.second) || found == move_commits_.end()) continue;
              if (std::any_of(found->second.begin(), found->second.end(), [&](const std::string &commit) {
                    return git_.run({"merge-base", "--is-ancestor", commit, side}).status == 0;
                  }))
                grew = along.insert(move.second).second;
            }
          }
          return along.count(moved) > 0;
        };
        const auto swapped = std::find_if(reached.begin(), reached.end(), [&](const std::string &moved) {
          const auto here = ours.find(moved), there = kept.tree.find(moved);
          return !holds(base, moved) && entry_at(side, moved) == added && here != ours.end() &&
                 there != kept.tree.end() && here->second == in_git->second && there->second == what &&
                 (paths.count(moved) || (!kept.unmerged.count(moved) && moved_there(moved)));
        });
        if (swapped == reached.end()) break;
        if (!paths.count(*swapped)) {
          paths.insert(*swapped);
          rest_ours.erase(*swapped);
          rest_git.erase(*swapped);
          ++counts["copies git took for a move it merged, stopping elsewhere"];
        }
        paths.insert(copy);
        rest_ours.erase(copy);
        rest_git.erase(copy);
        ++counts["copies git took for a followed move beside its stops"];
        break;
      }
    }
    if (rest_ours != rest_git && two_spellings(rest_ours, rest_git)) {
      // One name here, two spellings in git beside the followed moves (see the list at the
      // top): the trees part ways by design. Git's merge, stopped as it is, takes the library's
      // tree, and the walk goes on.
      settle_git_merge_as_ours(other, ours, committed, true,
                               "partings taken up: two spellings in git beside followed moves");
      return true;
    }
    if (rest_ours != rest_git) return fail("merged trees differ beside the followed moves:\n" + describe_difference(rest_ours, rest_git)), true;
    std::string list;
    // What the library does not hold goes first: a folder git kept in the name of a file the
    // library holds is then empty, and makes way for the file.
    for (const std::string &path : paths) {
      list += " " + path;
      if (ours.count(path)) continue;
      // (A folder here in the name of a followed file holds files compared with the rest; a
      // followed file whose folder is a file now is gone already.)
      const fs::path at = git_.root() / fs::u8path(path);
      std::error_code error;
      if (!fs::is_directory(fs::symlink_status(at, error))) fs::remove(at, error);
    }
    for (const std::string &path : paths) {
      const fs::path at = git_.root() / fs::u8path(path);
      const auto found = ours.find(path);
      if (found == ours.end()) continue;
      if (std::error_code error; fs::is_directory(fs::symlink_status(at, error))) fs::remove(at, error);
      fs::create_directories(at.parent_path());
      std::ofstream(at, std::ios::binary | std::ios::trunc) << found->second.substr(2);
      const fs::perms all = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
      fs::permissions(at, all, found->second[0] == 'x' ? fs::perm_options::add : fs::perm_options::remove);
    }
    note("  (clean here, git stopped at moves it did not follow:" + list + ")");
    ++counts["merges of moved files git does not follow"];
    if (guessed) ++counts["merges where git guessed moves of files moved on disk"];
    if (!git_.commit_all("merge " + other)) return fail("git commit of the merge failed"), true;
    pair_commit(committed);
    last_merge_ = hex(hash_of(committed.revision));
    compare_trees("merge");
    if (!failed()) compare_committed();
    if (!failed()) compare_status();
    return true;
  }

  // A mode change one side made to a file of the base that the other side moved on disk to
  // `entry`, putting a file of its own in the old name (in another case, perhaps): git follows
  // its guess of the move and gives `entry` the mode, where here the move is a deletion and an
  // addition and the name one node whatever its case (see the list at the top), so the mode
  // goes to the file in the old name. Only that is let pass: the same bytes at `entry` in
  // `here` (the library's) and `there` (git's), as the moving side has them, git's own rename
  // there from that file, and the library's file of the old name (in `ours`) with the mode the
  // other side gave it. The old name git's rename left, where that was so; empty otherwise.
  std::string mode_followed_a_guess(const std::string &other, const std::string &base, const std::string &entry,
                                    const Tree &here_tree, const Tree &there_tree, const Tree &ours) {
    const auto holds = [&](const std::string &revision, const std::string &path) {
      return git_.run({"cat-file", "-e", revision + ":" + path}).status == 0;
    };
    const auto version = [&](const std::string &revision, const std::string &path) {
      const bool executable = git_.run({"ls-tree", revision, "--", path}).out.starts_with("100755");
      return std::string(executable ? "x:" : "f:") + git_.run({"cat-file", "blob", revision + ":" + path}).out;
    };
    const auto here = here_tree.find(entry), there = there_tree.find(entry);
    if (here == here_tree.end() || there == there_tree.end() || here->second == there->second ||
        here->second.substr(1) != there->second.substr(1) || holds(base, entry))
      return {};
    const bool mine = holds("HEAD", entry), theirs = holds(other, entry);
    if (mine == theirs) return {};
    const std::string moving = mine ? "HEAD" : other, changing = mine ? other : "HEAD";
    if (version(moving, entry) != here->second) return {};
    for (const auto &[from, to] : git_renames(base, moving)) {
      if (to != entry) continue;
      if (!holds(changing, from) || version(changing, from).substr(1) != version(base, from).substr(1) ||
          version(changing, from)[0] == version(base, from)[0] || version(changing, from)[0] != there->second[0])
        return {};
      const bool one = std::count_if(ours.begin(), ours.end(), [&](const auto &kept) {
                         return lower(kept.first) == lower(from) && kept.second[0] == there->second[0];
                       }) == 1;
      return one ? from : std::string();
    }
    return {};
  }

  // The same parting seen at the old name alone (see `mode_followed_a_guess`): the file `entry`
  // that the moving side put in the old name, spelled in another case, holds here the mode the
  // other side turned on the base's file of that name, whose bytes it kept, where git, taking
  // that file for moved, leaves `entry` as the moving side made it. Both sides may have turned
  // the bit of the file that git follows, so that git's arrival and the library's agree. The
  // same bytes at `entry` in `here_tree` (the library's) and `there_tree` (git's), git's as the
  // moving side has them, and git's own rename of the old name on the moving side. Whether so.
  bool mode_turned_in_the_old_name(const std::string &other, const std::string &base, const std::string &entry,
                                   const Tree &here_tree, const Tree &there_tree) {
    const auto holds = [&](const std::string &revision, const std::string &path) {
      return git_.run({"cat-file", "-e", revision + ":" + path}).status == 0;
    };
    const auto version = [&](const std::string &revision, const std::string &path) {
      const bool executable = git_.run({"ls-tree", revision, "--", path}).out.starts_with("100755");
      return std::string(executable ? "x:" : "f:") + git_.run({"cat-file", "blob", revision + ":" + path}).out;
    };
    const auto here = here_tree.find(entry), there = there_tree.find(entry);
    if (here == here_tree.end() || there == there_tree.end() || here->second == there->second ||
        here->second.substr(1) != there->second.substr(1) || holds(base, entry))
      return false;
    const bool mine = holds("HEAD", entry), theirs = holds(other, entry);
    if (mine == theirs) return false;
    const std::string moving = mine ? "HEAD" : other, changing = mine ? other : "HEAD";
    if (version(moving, entry) != there->second) return false;
    for (const auto &[from, to] : git_renames(base, moving)) {
      if (from == entry || lower(from) != lower(entry) || !holds(changing, from)) continue;
      const std::string was = version(base, from), now = version(changing, from);
      return now.substr(1) == was.substr(1) && now[0] != was[0] && here->second[0] == now[0];
    }
    return false;
  }

  // Where git's rename detection merged cleanly and took the other side's mode change along a
  // move it guessed of a file moved on disk, whose old name that side gave a file of its own
  // spelled in another case (see `mode_followed_a_guess`): here the mode went to that file, one
  // node with the old name whatever its case. The two trees hold the same paths with the same
  // bytes, and part only in the modes of the guessed arrival and the file in the old name, which
  // git left as the moving side made it. Git's merge, finished with the library's files at
  // those paths, then compares as any other. Whether that was so.
  bool mode_in_the_old_name(const std::string &other, const GitMerged &renames, const Tree &ours,
                            const DravRevisionCommitEventData &committed) {
    std::string base = git_.run({"merge-base", "HEAD", other}).out;
    base = base.substr(0, base.find('\n'));
    const auto version = [&](const std::string &revision, const std::string &path) {
      if (git_.run({"cat-file", "-e", revision + ":" + path}).status != 0) return std::string();
      const bool executable = git_.run({"ls-tree", revision, "--", path}).out.starts_with("100755");
      return std::string(executable ? "x:" : "f:") + git_.run({"cat-file", "blob", revision + ":" + path}).out;
    };
    if (ours.size() != renames.tree.size()) return false;
    std::set<std::string> differing;
    for (const auto &[path, what] : ours) {
      const auto found = renames.tree.find(path);
      if (found == renames.tree.end() || found->second.substr(1) != what.substr(1)) return false;
      if (found->second != what) differing.insert(path);
    }
    if (differing.empty()) return false;
    std::set<std::string> paths;
    for (const std::string &entry : differing) {
      const std::string from = mode_followed_a_guess(other, base, entry, ours, renames.tree, ours);
      if (from.empty()) continue;
      const std::string moving = version("HEAD", entry).empty() ? other : std::string("HEAD");
      for (const std::string &kept : differing) {
        if (kept == from || lower(kept) != lower(from) || !version(base, kept).empty()) continue;
        if (renames.tree.at(kept) != version(moving, kept) || ours.at(kept)[0] != renames.tree.at(entry)[0]) continue;
        paths.insert(entry);
        paths.insert(kept);
      }
    }
    if (paths != differing) return false;
    return finish_git_merge_with_ours(other, paths, ours, committed,
                                      "git took a mode change along a move it guessed, off the file in the old name",
                                      "mode changes git took along a move it guessed, off the file in the old name");
  }

  // Where a merge that took mine for the whole working copy gave up a held-back move out of a name
  // (see the list at the top), the side that gave it up holds the moved file in its old name and
  // another file in the new one. Left as the base held it, the kept file takes the other side's
  // change of the new name into the old name, and the new name keeps that side's own file, where
  // git, pairing by name, merges the change into the new name (or stops there) and keeps the old
  // name as an addition. Everything else must be git's merge, stopped at most at those new names;
  // git's merge is then given the library's tree. Whether that was so.
  bool followed_out_of_a_given_up_name(const std::string &other, const GitMerged &plain, const GitMerged &renames,
                                       const Tree &ours, const DravRevisionCommitEventData &committed) {
    const std::string bases = git_.run({"merge-base", "--all", "HEAD", other}).out;
    if (bases.empty() || bases.find('\n') + 1 != bases.size()) return false;
    const std::string base = bases.substr(0, bases.find('\n'));
    const auto version = [&](const std::string &revision, const std::string &path) { return file_version(revision, path); };
    std::set<std::string> paths, stops;
    for (const auto &[from, to] : moves_) {
      if (!given_up_.count(from)) continue;
      const auto at_base = version(base, to);
      if (!at_base || version(base, from)) continue;
      for (const std::string &keeper : {std::string("HEAD"), other}) {
        const std::string mover = keeper == "HEAD" ? other : std::string("HEAD");
        const auto kept = version(keeper, from), own = version(keeper, to), changed = version(mover, to);
        if (!kept || !own || !changed || version(mover, from) || *kept != *at_base || *changed == *at_base) continue;
        const auto here = ours.find(from), there = ours.find(to);
        if (here == ours.end() || there == ours.end() || here->second != *changed || there->second != *own) continue;
        paths.insert(from);
        paths.insert(to);
        stops.insert(to);
      }
    }
    if (paths.empty()) return false;
    const auto agrees = [&](const GitMerged &git) {
      return std::all_of(git.unmerged.begin(), git.unmerged.end(),
                         [&](const std::string &path) { return stops.count(path) > 0; }) &&
             without(ours, paths) == without(git.tree, paths);
    };
    const bool plain_agrees = agrees(plain), renames_agree = !plain_agrees && agrees(renames);
    if (!plain_agrees && !renames_agree) return false;
    take_up_merge(other, plain_agrees ? GitMode::NoRenames : GitMode::Renames, ours, committed,
                  "partings taken up: a given-up move's kept file followed into its old name");
    return true;
  }

  // Where one side moved a file of the base with the move call and the other moved it on disk to
  // the same place, making a new file in its old name: here the two arrivals are the same bytes
  // at one path and the new file is its side's own, which stays (see the list at the top), where
  // git's rename detection follows the file out of the old name and drops the new file there
  // (or carries its bytes to the new place). Everything else must be git's merge, and the
  // library's files at those paths finish it. Whether that was so.
  bool kept_in_the_old_name(const std::string &other, const GitMerged &renames, const Tree &ours,
                            const DravRevisionCommitEventData &committed) {
    std::string base = git_.run({"merge-base", "HEAD", other}).out;
    base = base.substr(0, base.find('\n'));
    // The mode and bytes of a file, as ls-tree names its blob; empty where no file is.
    const auto entry_at = [&](const std::string &revision, const std::string &path) {
      const std::string out = git_.run({"ls-tree", revision, "--", path}).out;
      if (!out.starts_with("100") && !out.starts_with("120")) return std::string();
      return out.substr(0, out.find('\t'));
    };
    const auto version = [&](const std::string &revision, const std::string &path) {
      const bool executable = entry_at(revision, path).starts_with("100755");
      return std::string(executable ? "x:" : "f:") + git_.run({"cat-file", "blob", revision + ":" + path}).out;
    };
    std::set<std::string> paths;
    for (const auto &[from, to] : moves_) {
      const std::string moved = entry_at(base, from);
      if (moved.empty() || entry_at("HEAD", to) != moved || entry_at(other, to) != moved) continue;
      const bool mine = !entry_at("HEAD", from).empty(), theirs = !entry_at(other, from).empty();
      if (mine == theirs || renames.tree.count(from) || !ours.count(from) || !ours.count(to)) continue;
      if (ours.at(from) != version(mine ? "HEAD" : other, from) || ours.at(to) != version(base, from)) continue;
      paths.insert(from);
      paths.insert(to);
    }
    if (paths.empty()) return false;
    Tree rest_ours = without(ours, paths), rest_git = without(renames.tree, paths);
    if (rest_ours != rest_git) return false;
    return finish_git_merge_with_ours(other, paths, ours, committed,
                                      "git dropped the file made in the old name of a file both moved to one place",
                                      "merges where git dropped a file made in the old name of a file moved to one place");
  }

  // Where one side moved a file of the base with the move call (over any number of moves, or
  // another file of its lineage from a name it had before), its bytes kept, and the other side deleted it and made a file anew under its name in another
  // case (or in a folder above it that it renamed in case): here that is the one name's new
  // content (see the list at the top), which goes where the move took the name, with the moving
  // side's change of mode if it made one, and the new spelling is left empty; git
  // without rename detection keeps the moved file and the new one apart and merges. A folder the
  // moving side made in the old name is its own and stays; where the other side respelled a
  // folder above it, git keeps that folder in two spellings. Everything else must be git's
  // merge, or differ from it only where git spells a name twice; git's merge then takes the
  // library's tree. Whether that was so.
  bool renewed_along_a_move(const std::string &other, const GitMerged &plain_merge, const GitMerged &renames,
                            const Tree &ours, const DravRevisionCommitEventData &committed) {
    // Git without rename detection may stop elsewhere, at a rename of case it takes for a
    // deletion against a change: git with it, which merged, is compared then. Neither follows
    // an empty file, so both keep the moved file and the new one apart.
    if (plain_merge.conflict && renames.conflict) return false;
    const GitMode mode = plain_merge.conflict ? GitMode::Renames : GitMode::NoRenames;
    const GitMerged &plain = plain_merge.conflict ? renames : plain_merge;
    std::string base = git_.run({"merge-base", "HEAD", other}).out;
    base = base.substr(0, base.find('\n'));
    const auto holds = [&](const std::string &revision, const std::string &path) {
      return git_.run({"cat-file", "-e", revision + ":" + path}).status == 0;
    };
    const auto holds_file = [&](const std::string &revision, const std::string &path) {
      return git_.run({"cat-file", "-t", revision + ":" + path}).out.starts_with("blob");
    };
    const auto executable_at = [&](const std::string &revision, const std::string &path) {
      return git_.run({"ls-tree", revision, "--", path}).out.starts_with("100755");
    };
    const auto bytes_at = [&](const std::string &revision, const std::string &path) {
      return git_.run({"cat-file", "blob", revision + ":" + path}).out;
    };
    const auto version = [&](const std::string &revision, const std::string &path) {
      return std::string(executable_at(revision, path) ? "x:" : "f:") + bytes_at(revision, path);
    };
    // Where move calls took a file on from a name, spelled in either case: a name is one node,
    // and a merge may have respelled the folder a call moved the file into before the next call.
    const auto reached_in_any_case = [&](const std::string &path) {
      std::set<std::string> reached = {path}, lowered = {lower(path)};
      for (bool grew = true; grew;) {
        grew = false;
        for (const auto &[from, to] : moves_)
          if (lowered.count(lower(from)) && reached.insert(to).second) lowered.insert(lower(to)), grew = true;
      }
      reached.erase(path);
      return reached;
    };
    // Each file of the base a move call left, with where it went over any number of moves: the
    // moving side may have taken it on from where an earlier call, on a branch it merged, put it.
    // It may also hold the file where calls took it from a name it had before the base: a move
    // held back by a conflict and given up keeps the file in its old name too, beside the moved
    // one on the branch that made the call, and a merge of the two brings both; each is the file.
    std::set<std::pair<std::string, std::string>> followed;
    for (const auto &move : moves_) {
      const std::string &from = move.first;
      if (!holds(base, from)) continue;
      std::set<std::string> reached = moved_on_from(from);
      for (const std::string &origin : moved_here_along(from))
        if (origin != from && !holds(base, origin)) reached.merge(reached_in_any_case(origin));
      for (const std::string &to : reached) followed.emplace(from, to);
    }
    std::set<std::string> paths;
    bool folder_in_the_old_name = false;
    for (const auto &[from, to] : followed) {
      if (lower(from) == lower(to) || holds(base, to)) continue;
      for (const std::string &moving : {std::string("HEAD"), other}) {
        const std::string renewing = moving == "HEAD" ? other : std::string("HEAD");
        if (!holds(moving, to) || holds_file(moving, from) || holds(renewing, from) || holds(renewing, to)) continue;
        if (bytes_at(moving, to) != bytes_at(base, from)) continue;
        std::vector<std::string> twins;
        for (const auto &[entry, what] : plain.tree)
          if (entry != from && lower(entry) == lower(from)) twins.push_back(entry);
        if (twins.size() != 1) continue;
        const std::string &twin = twins.front();
        if (holds(base, twin) || holds(moving, twin) || !holds(renewing, twin) || ours.count(twin)) continue;
        if (plain.tree.count(to) == 0 || plain.tree.at(to) != version(moving, to) ||
            plain.tree.at(twin) != version(renewing, twin) || ours.count(to) == 0)
          continue;
        const bool mode_moved = executable_at(moving, to) != executable_at(base, from);
        const bool executable = mode_moved ? executable_at(moving, to) : executable_at(renewing, twin);
        if (ours.at(to) != std::string(executable ? "x:" : "f:") + bytes_at(renewing, twin)) continue;
        paths.insert(to);
        paths.insert(twin);
        folder_in_the_old_name = folder_in_the_old_name || holds(moving, from);
      }
    }
    if (paths.empty()) return false;
    const Tree rest_ours = without(ours, paths), rest_git = without(plain.tree, paths);
    if (rest_ours != rest_git && !two_spellings(rest_ours, rest_git)) return false;
    if (folder_in_the_old_name) ++counts["names made anew in another case, moved on the other side, a folder made in the old name"];
    take_up_merge(other, mode, ours, committed,
                  "partings taken up: a name made anew in another case, moved on the other side");
    return true;
  }

  // Where git's rename detection took a file that one side moved with the move call (over any
  // number of moves), unchanged, for moved to another new path of that side that holds the same
  // bytes and mode (a copy of it added beside the move), and so carried the other side's change
  // of the file there, where the library carries it along the staged moves (see the list at the
  // top): the library's tree is git's with the two paths' files swapped, pair by pair; or, where
  // the copy already held what the other side made of the file, git's differs from it only where
  // the call moved the file.
  // Everything else must be git's merge, but where git spells a name twice (as above), and the
  // library's files at those paths finish it. Whether that was so.
  bool moved_beside_a_copy(const std::string &other, const GitMerged &renames, const Tree &ours,
                           const DravRevisionCommitEventData &committed) {
    std::string base = git_.run({"merge-base", "HEAD", other}).out;
    base = base.substr(0, base.find('\n'));
    const auto holds = [&](const std::string &revision, const std::string &path) {
      return git_.run({"cat-file", "-e", revision + ":" + path}).status == 0;
    };
    // A folder the moving side made in the name the move left holds no file of the base there.
    const auto holds_file = [&](const std::string &revision, const std::string &path) {
      return git_.run({"cat-file", "-t", revision + ":" + path}).out == "blob\n";
    };
    // The mode and bytes of a file, as ls-tree names its blob.
    const auto entry_at = [&](const std::string &revision, const std::string &path) {
      const std::string out = git_.run({"ls-tree", revision, "--", path}).out;
      return out.substr(0, out.find('\t'));
    };
    // A file as the trees of the walk hold it.
    const auto version = [&](const std::string &revision, const std::string &path) {
      return std::string(entry_at(revision, path).starts_with("100755") ? "x:" : "f:") +
             git_.run({"cat-file", "blob", revision + ":" + path}).out;
    };
    // Paths both trees hold with other files there; paths one of them holds alone may only be
    // where git spells a name twice (below).
    std::set<std::string> differing;
    for (const auto &[path, what] : ours) {
      const auto found = renames.tree.find(path);
      if (found != renames.tree.end() && found->second != what) differing.insert(path);
    }
    if (differing.empty()) return false;
    // The base may spell the moved file's old path in another letter case than the calls did (a
    // rename of case on the other branch, merged into the base after the call): one node
    // whatever its case, the base's file all the same. Empty: no file of the base.
    const std::vector<std::string> base_files = nul_entries(git_.run({"ls-tree", "-r", "-z", "--name-only", base}).out);
    const auto in_base = [&](const std::string &called) {
      if (holds(base, called)) return called;
      for (const std::string &file : base_files)
        if (!file.empty() && lower(file) == lower(called)) return file;
      return std::string();
    };
    std::set<std::string> paths;
    bool copies_as_carried = false;
    for (const std::string &to : differing) {
      // The calls may have taken the file there over any number of moves (a folder's among them).
      for (const std::string &called : moved_here_along(to)) {
        if (called == to || paths.count(to)) continue;
        const std::string from = in_base(called);
        if (from.empty()) continue;
        for (const std::string &side : {std::string("HEAD"), other}) {
          if (!holds(side, to) || holds_file(side, from) || holds_file(side, called) || holds(base, to)) continue;
          const std::string moved = entry_at(side, to);
          if (moved != entry_at(base, from)) continue;
          for (const std::string &copy : differing) {
            if (copy == to || paths.count(copy) || holds(base, copy) || entry_at(side, copy) != moved) continue;
            if (ours.at(to) != renames.tree.at(copy) || ours.at(copy) != renames.tree.at(to)) continue;
            paths.insert(to);
            paths.insert(copy);
            break;
          }
          if (paths.count(to)) break;
          // Or the copy, of the same bytes, already holds the other side's version of the file
          // (a change of its mode only): git's merge leaves the copy as it is, so only the move's
          // target differs, holding here what the other side made of the file and in git the
          // file as the call moved it. The copy must stand as the moving side made it in both
          // trees (in any spelling of its folders here), so that nothing of either side is lost.
          const std::string changing = side == "HEAD" ? other : std::string("HEAD");
          const std::string &carried = ours.at(to);
          if (!holds_file(changing, from) || carried != version(changing, from) ||
              renames.tree.at(to) != version(side, to))
            continue;
          for (const auto &[copy, what] : renames.tree) {
            if (copy == to || what != carried || holds(base, copy) || !holds_file(side, copy)) continue;
            if (entry_at(side, copy).substr(7) != moved.substr(7) || version(side, copy) != carried) continue;
            const bool kept_here = std::any_of(ours.begin(), ours.end(), [&](const auto &here) {
              return lower(here.first) == lower(copy) && here.second == carried;
            });
            if (!kept_here) continue;
            paths.insert(to);
            copies_as_carried = true;
            break;
          }
          if (paths.count(to)) break;
        }
      }
    }
    if (paths.empty()) return false;
    const Tree rest_ours = without(ours, paths), rest_git = without(renames.tree, paths);
    if (rest_ours != rest_git) {
      if (!two_spellings(rest_ours, rest_git)) return false;
      // Beside the swapped pairs, one folder here where git keeps two spellings of it (a file
      // the other side added under the old spelling of a folder this side made anew in another
      // case; see the list at the top): git's merge takes the library's tree, and the walk goes on.
      take_up_merge(other, GitMode::Renames, ours, committed,
                    copies_as_carried
                        ? "partings taken up: two spellings in git beside a copy git took for a staged move, as carried"
                        : "partings taken up: two spellings in git beside a copy git took for a staged move");
      return true;
    }
    if (copies_as_carried)
      return finish_git_merge_with_ours(other, paths, ours, committed,
                                        "git took a copy already as carried beside a staged move for the move",
                                        "merges where git took a copy already as carried beside a staged move for the move");
    return finish_git_merge_with_ours(other, paths, ours, committed, "git took a copy beside a staged move for the move",
                                      "merges where git took a copy beside a staged move for the move");
  }

  // Git's merge with rename detection made again, the library's files written over it at
  // `paths` and committed as its merge, then the trees, commits and status compared as after any
  // merge; `said` tells the walk's log why, `counted` names the count. True: the merge is judged.
  bool finish_git_merge_with_ours(const std::string &other, const std::set<std::string> &paths, const Tree &ours,
                                  const DravRevisionCommitEventData &committed, const std::string &said,
                                  const std::string &counted) {
    const GitMerged kept = git_merge(other, GitMode::Renames, true);
    if (kept.conflict) return fail("git's merge stopped the second time"), true;
    std::string list;
    for (const std::string &path : paths) {
      list += " " + path;
      const fs::path at = git_.root() / fs::u8path(path);
      const std::string &what = ours.at(path);
      fs::create_directories(at.parent_path());
      std::ofstream(at, std::ios::binary | std::ios::trunc) << what.substr(2);
      const fs::perms all = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
      fs::permissions(at, all, what[0] == 'x' ? fs::perm_options::add : fs::perm_options::remove);
    }
    note("  (" + said + ":" + list + ")");
    ++counts[counted];
    if (git_.run({"add", "-A"}).status != 0 || git_.run({"commit", "-q", "--amend", "--no-edit"}).status != 0)
      return fail("git's amended merge commit failed"), true;
    pair_commit(committed);
    last_merge_ = hex(hash_of(committed.revision));
    compare_trees("merge");
    if (!failed()) compare_committed();
    if (!failed()) compare_status();
    return true;
  }

  // A file moved with the move call (or renamed in case) and edited on one side, and edited at
  // its old path on the other, merges here where the call took it (see the list at the top).
  // Git without rename detection stops only at the old path, edited on one side and deleted on
  // the other; git with it may merge cleanly, pairing the old path with another file the moving
  // side holds whose bytes are nearer the base's, and carry the edit there. The library's tree
  // must be git's merge without rename detection everywhere but at the stops and where the
  // calls took those files; git is then given the library's tree. Whether that was so.
  bool followed_where_git_paired_elsewhere(const std::string &other, const GitMerged &plain, const Tree &ours,
                                           const DravRevisionCommitEventData &committed) {
    if (plain.unmerged.empty()) return false;
    std::string base = git_.run({"merge-base", "HEAD", other}).out;
    base = base.substr(0, base.find('\n'));
    const auto version = [&](const std::string &revision, const std::string &path) { return file_version(revision, path); };
    std::set<std::string> paths;
    for (const std::string &path : plain.unmerged) {
      const auto was = version(base, path), mine = version("HEAD", path), theirs = version(other, path);
      // Edited where it was on the side that kept it there, gone from there on the other.
      if (!was || mine.has_value() == theirs.has_value() || (mine ? *mine : *theirs) == *was) return false;
      const std::string moving = mine ? other : "HEAD";
      std::set<std::string> reached = moved_on_from(path);
      // Where the call took it, edited there too or not, which the library holds with both
      // edits: the text git merges of the two versions over the base's (the kept side's edit
      // alone where the moved file is the base's; git with renames may then pair the old path
      // with another file of the same bytes).
      const std::string &kept = mine ? *mine : *theirs;
      bool edited = false;
      for (const std::string &to : reached) {
        const std::string at = spelled_here(to, ours);
        const auto moved = version(moving, to);
        if (!ours.count(at) || !moved) continue;
        const std::optional<std::string> merged =
            merged_by_lines((mine ? kept : *moved).substr(2), was->substr(2), (mine ? *moved : kept).substr(2));
        if (!merged || ours.at(at).substr(2) != *merged) return false;
        edited = true;
        paths.insert(to);
        paths.insert(at);
      }
      if (!edited) return false;
      paths.insert(path);
    }
    // Beside them git may spell a name in two cases where it is one here (see the list at the
    // top): a folder renamed in case on one side, files added below its old spelling on the other.
    const Tree rest_ours = without(ours, paths), rest_git = without(plain.tree, paths);
    if (rest_ours != rest_git && !two_spellings(rest_ours, rest_git)) return false;
    take_up_merge(other, GitMode::NoRenames, ours, committed,
                  rest_ours == rest_git
                      ? "files followed where git with renames paired the old path with another file"
                      : "files followed where git with renames paired the old path with another file, beside two "
                        "spellings in git");
    return true;
  }

  // A file of the base that one side deleted and made anew in its name in another case (in that
  // commit or a later one), whose folder the other side renamed in case, the file as the base
  // has it there: the base's file is one unchanged node on the renaming side, so its deletion
  // merges, and the new file (another node) stands in the folder under the renaming side's
  // spelling (see the list at the top). Git with rename detection stops at the base's file
  // under the folder's new spelling against the deletion; git without it keeps the base's file
  // and the new one under two spellings of the folder, and may stop at moves made with the call
  // beside it, which git with rename detection follows. Either side may be the deleting one.
  // The library's new file must be the deleting side's, and its tree git's merge with rename
  // detection everywhere else; git is then given the library's tree. Whether that was so.
  bool deleted_below_a_folder_respelled_on_the_other_side(const std::string &other, const GitMerged &renames,
                                                          const Tree &ours, const DravRevisionCommitEventData &committed) {
    if (renames.unmerged.empty()) return false;
    std::string base = git_.run({"merge-base", "HEAD", other}).out;
    base = base.substr(0, base.find('\n'));
    const auto version = [&](const std::string &revision, const std::string &path) { return file_version(revision, path); };
    const std::vector<std::string> base_files = nul_entries(git_.run({"ls-tree", "-r", "-z", "--name-only", base}).out);
    std::set<std::string> paths;
    std::vector<std::string> arrivals;
    bool deleted = false;
    for (const std::string &path : renames.unmerged) {
      // Beside them: an empty file followed where one side moved it (see empty_files_followed),
      // and a guess of git's at a file moved on disk, which git left at `path` as the library
      // has it (compared with the rest below).
      if (empty_file_followed(other, base, path, ours, paths)) continue;
      if (!version(base, path) && ours.count(path) && renames.tree.count(path) && ours.at(path) == renames.tree.at(path))
        continue;
      // Beside them too, git's guesses of a file of the base moved on disk on both sides: the
      // base's file gone from both sides and from both trees, and a new path only one side
      // added, into which git merged the other side's change, holding that side's file here. A
      // path a move call took a file to is no guess: the library must follow that file there.
      const auto mine_at = version("HEAD", path), theirs_at = version(other, path);
      const bool called_there = std::any_of(moves_.begin(), moves_.end(), [&](const auto &move) {
        return lower(move.second) == lower(path);
      });
      if (version(base, path) && !mine_at && !theirs_at && !ours.count(path) && !renames.tree.count(path)) continue;
      if (!version(base, path) && !called_there && mine_at.has_value() != theirs_at.has_value() && ours.count(path) &&
          ours.at(path) == (mine_at ? *mine_at : *theirs_at)) {
        paths.insert(path);
        continue;
      }
      const std::size_t slash = path.rfind('/');
      if (slash == std::string::npos || version(base, path) || ours.count(path)) return false;
      // The base's spelling of it: the same file name, the folder spelled otherwise.
      std::vector<std::string> spellings;
      for (const std::string &entry : base_files)
        if (!entry.empty() && entry != path && lower(entry) == lower(path) &&
            entry.compare(slash, std::string::npos, path, slash) == 0)
          spellings.push_back(entry);
      // The deleting side's new file, where git also took it for a move of another file of the
      // base: it is checked where the file it stands for is.
      if (spellings.empty()) {
        arrivals.push_back(path);
        continue;
      }
      if (spellings.size() != 1) return false;
      const std::string &was = spellings.front();
      const bool mine = version("HEAD", path).has_value(), theirs = version(other, path).has_value();
      if (mine == theirs) return false;
      const std::string renaming = mine ? "HEAD" : other, deleting = mine ? other : "HEAD";
      if (version(renaming, was) || version(deleting, was) || version(deleting, path) ||
          version(renaming, path) != version(base, was))
        return false;
      // The new file, where the deleting side put it: the library's one node of the name
      // holds it, under whatever spelling.
      std::set<std::string> made;
      for (const auto &[entry, what] : renames.tree)
        if (lower(entry) == lower(path) && version(deleting, entry)) made.insert(entry);
      if (made.size() != 1) return false;
      const auto made_bytes = version(deleting, *made.begin());
      std::size_t held = 0;
      for (const auto &[entry, what] : ours) {
        if (lower(entry) != lower(path)) continue;
        if (what != *made_bytes) return false;
        ++held;
        paths.insert(entry);
      }
      if (held != 1) return false;
      paths.insert(path);
      paths.insert(*made.begin());
      deleted = true;
    }
    if (!deleted) return false;
    for (const std::string &path : arrivals)
      if (!paths.count(path)) return false;
    const GitMerged kept = git_merge(other, GitMode::Renames, false);
    // Git may spell a name in two cases beside them where it is one here (see the list at the top).
    const Tree rest_ours = without(ours, paths), rest_git = without(kept.tree, paths);
    if (rest_ours != rest_git && !two_spellings(rest_ours, rest_git)) return false;
    take_up_merge(other, GitMode::Renames, ours, committed,
                  "files deleted below a folder the other side renamed in case, made anew in another case");
    return true;
  }

  // Whether git's stop at `path` is an empty file of `base` that one side moved and the other
  // edited in place, its edit standing once in the library's tree where the moving side holds
  // the empty file (see empty_files_followed); the paths it stands at go to `paths`.
  bool empty_file_followed(const std::string &other, const std::string &base, const std::string &path,
                           const Tree &ours, std::set<std::string> &paths) {
    const auto version = [&](const std::string &revision, const std::string &at) -> std::optional<std::string> {
      const std::string entry = git_.run({"ls-tree", revision, "--", at}).out;
      if (!entry.starts_with("100644 blob") && !entry.starts_with("100755 blob")) return std::nullopt;
      return (entry.starts_with("100755") ? "x:" : "f:") + git_.run({"cat-file", "blob", revision + ":" + at}).out;
    };
    const auto was = version(base, path);
    if (!was || was->size() != 2 || ours.count(path)) return false;
    const auto mine = version("HEAD", path), theirs = version(other, path);
    if (mine.has_value() == theirs.has_value()) return false;
    const std::string moving = mine ? other : "HEAD";
    const std::string &edited = mine ? *mine : *theirs;
    if (edited.size() == 2) return false;
    std::vector<std::string> held;
    for (const auto &[entry, what] : ours)
      if (what == edited) held.push_back(entry);
    if (held.size() != 1) return false;
    // The moving side's empty file at that place, under whatever spelling of its folders.
    const std::vector<std::string> moved = nul_entries(git_.run({"ls-tree", "-r", "-z", "--name-only", moving}).out);
    const auto there = std::find_if(moved.begin(), moved.end(), [&](const std::string &entry) {
      return !entry.empty() && lower(entry) == lower(held.front());
    });
    if (there == moved.end() || version(moving, *there) != was) return false;
    paths.insert(path);
    paths.insert(held.front());
    paths.insert(*there);
    return true;
  }

  // Where git with rename detection stopped only at files of the base that were empty, which one
  // side moved (with the move call, or a folder above them, renamed in case too) and the other
  // edited where they were: git follows no move of an empty file and sees a deletion against an
  // edit, where the library follows the move and carries the edit to where the file went (see
  // the list at the top). Each edited version must stand once in the library's tree, where the
  // moving side holds the base's empty file, and nowhere at the old place; everything else must
  // be git's merge with rename detection (beside names git keeps in two spellings, as above).
  // Git may stop beside them at files one side made anew in another case against the other
  // side's change of their mode (or bytes), which merge into the new file here as they do where
  // git stops there alone (see respelled_replacement_paths): each such file must hold what that
  // merge makes of it. Git is then given the library's tree. Whether that was so.
  bool empty_files_followed(const std::string &other, const GitMerged &renames, const Tree &ours,
                            const DravRevisionCommitEventData &committed) {
    if (renames.unmerged.empty()) return false;
    std::string base = git_.run({"merge-base", "HEAD", other}).out;
    base = base.substr(0, base.find('\n'));
    std::set<std::string> paths, respelled;
    for (const std::string &path : renames.unmerged)
      if (!empty_file_followed(other, base, path, ours, paths)) respelled.insert(path);
    if (paths.empty()) return false;
    if (!respelled.empty()) {
      const std::set<std::string> replaced = respelled_replacement_paths(other, respelled, ours);
      if (replaced.empty()) return false;
      paths.insert(replaced.begin(), replaced.end());
    }
    const Tree rest_ours = without(ours, paths), rest_git = without(renames.tree, paths);
    if (rest_ours != rest_git && !two_spellings(rest_ours, rest_git)) return false;
    if (!respelled.empty()) ++counts["empty files followed beside files made anew in another case against a change"];
    take_up_merge(other, GitMode::Renames, ours, committed,
                  "partings taken up: empty files moved on one side and edited on the other");
    return true;
  }

  // Where git's merge without rename detection is clean and keeps files of the base that one
  // side deleted, which the other side holds unchanged (bytes and mode) below a folder it made
  // anew in its old name spelled in another case (the base's folder moved away, the file moved
  // back into the new one on disk): the folder is another node, but the file's name is the
  // base's one name whatever its case, unchanged on that side, and its deletion merges (see the
  // list at the top), where git without rename detection sees the file added under the new
  // spelling and keeps it, and git with it stops at a rename against the deletion. The base's
  // file that move calls alone took back into that name (a rename of case of the folder too)
  // keeps its identity: there the library stops at the move against the deletion. A move on disk
  // on the way, of the file or of the folder, ends that file (a deletion and an addition), and a
  // call that moves the new one on is the new one's. Beside them git may spell a name in two
  // cases where it is one here (a folder both sides made, under two spellings). Everything
  // else must be git's merge without rename detection; git is then given the library's tree.
  // Whether that was so.
  bool deleted_below_a_folder_made_anew_in_another_case(const std::string &other, const GitMerged &plain,
                                                        const Tree &ours, const DravRevisionCommitEventData &committed) {
    const std::optional<std::set<std::string>> found = deleted_below_folders_made_anew(other, plain.tree, ours);
    if (!found || found->empty()) return false;
    const std::set<std::string> &deleted = *found;
    const Tree rest_git = without(plain.tree, deleted);
    if (rest_git != ours && !two_spellings(ours, rest_git)) return false;
    take_up_merge(other, GitMode::NoRenames, ours, committed,
                  rest_git == ours ? "partings taken up: files deleted below a folder made anew in another case"
                                   : "partings taken up: files deleted below a folder made anew in another case, "
                                     "beside two spellings in git");
    return true;
  }
  // The files of git's tree `theirs` that are such deletions here (see above), by git's path;
  // none where a move call took one of them back into its name.
  std::optional<std::set<std::string>> deleted_below_folders_made_anew(const std::string &other, const Tree &theirs,
                                                                       const Tree &ours) {
    const std::string bases = git_.run({"merge-base", "--all", "HEAD", other}).out;
    if (bases.empty() || bases.find('\n') + 1 != bases.size()) return std::set<std::string>{};
    const std::string base = bases.substr(0, bases.size() - 1);
    const auto version = [&](const std::string &revision, const std::string &path) { return file_version(revision, path); };
    const auto files_of_revision = [&](const std::string &revision) {
      return nul_entries(git_.run({"ls-tree", "-r", "-z", "--name-only", revision}).out);
    };
    const std::vector<std::string> base_files = files_of_revision(base), my_files = files_of_revision("HEAD"),
                                   their_files = files_of_revision(other);
    const auto spelled_in = [](const std::vector<std::string> &files, const std::string &path) {
      return std::any_of(files.begin(), files.end(), [&](const std::string &file) {
        return !file.empty() && lower(file) == lower(path);
      });
    };
    std::set<std::string> deleted;
    for (const auto &[path, what] : theirs) {
      if (ours.count(path)) continue;
      const std::size_t slash = path.rfind('/');
      if (slash == std::string::npos || version(base, path)) continue;
      // The side that holds the file, and the other side, which holds no spelling of it.
      const auto mine = version("HEAD", path), theirs = version(other, path);
      if (mine.has_value() == theirs.has_value()) continue;
      const std::string keeping = mine ? "HEAD" : other;
      const std::optional<std::string> &kept = mine ? mine : theirs;
      if (*kept != what || spelled_in(mine ? their_files : my_files, path)) continue;
      // The base's spelling of it: the same file name, a folder above spelled otherwise.
      std::vector<std::string> spellings;
      for (const std::string &entry : base_files)
        if (!entry.empty() && entry != path && lower(entry) == lower(path) &&
            entry.compare(slash, std::string::npos, path, slash) == 0)
          spellings.push_back(entry);
      if (spellings.size() != 1) continue;
      const std::string &was = spellings.front();
      if (version(keeping, was) || version(base, was) != kept) continue;
      if (std::any_of(ours.begin(), ours.end(), [&](const auto &entry) { return lower(entry.first) == lower(path); }))
        continue;
      if (moved_back_by_calls(path)) return std::nullopt;
      deleted.insert(path);
    }
    return deleted;
  }

  // Whether move calls (renames of case among them), on any branch, lead from `name` back to
  // it under whatever spelling: the file there is then the one that stood there, moved away and
  // back, not a new one.
  bool moved_back_by_calls(const std::string &name) const {
    std::set<std::string> reached = {lower(name)}, next = reached;
    while (!next.empty()) {
      std::set<std::string> further;
      for (const auto &[from, to] : moves_) {
        if (!next.count(lower(from))) continue;
        if (lower(to) == lower(name)) return true;
        if (reached.insert(lower(to)).second) further.insert(lower(to));
      }
      next = std::move(further);
    }
    return false;
  }

  // Where git stopped only at files that one side deleted and then made anew under a name that
  // differs only in letter case, while the other side changed only the mode of the old file (or
  // its bytes too, where the new content holds the base's bytes), or only renamed it in case to
  // the new spelling: names are one node here, so that side rewrote the file's content, and the
  // change or the rename merges into it (see the list at the top), as git merges it when the new file keeps the old spelling. Everything else must be
  // git's merge, and the library's files at those paths finish it. Whether that was so, for
  // git's merge with rename detection or without it: each is asked on its own, its stops and
  // the rest of its tree together. (Git with it may stop at another file too, one moved into the
  // new spelling while the other side deleted it, which git without it takes for two deletions
  // and an addition, as the library does; git without it may stop at a rename it does not
  // follow, which git with it merges.)
  bool respelled_replacements(const std::string &other, const GitMerged &plain, const GitMerged &renames,
                              const Tree &ours, const DravRevisionCommitEventData &committed) {
    for (const auto &[mode, merged] : {std::pair<GitMode, const GitMerged &>(GitMode::Renames, renames),
                                       std::pair<GitMode, const GitMerged &>(GitMode::NoRenames, plain)}) {
      const std::set<std::string> paths = respelled_replacement_paths(other, merged.unmerged, ours);
      if (paths.empty()) continue;
      const Tree rest_ours = without(ours, paths), rest_git = without(merged.tree, paths);
      if (rest_ours != rest_git && !two_spellings(rest_ours, rest_git)) continue;
      return settle_respelled_replacements(other, mode, paths, ours, committed);
    }
    return false;
  }
  // The tree but for the files at `paths`.
  static Tree without(Tree tree, const std::set<std::string> &paths) {
    for (const std::string &path : paths) tree.erase(path);
    return tree;
  }
  // The paths of `stops` and of the library's files in their names in another case (none where
  // the stop is the new spelling itself), where every one of `stops` is such a replacement; none
  // where one is not, or there are no stops.
  std::set<std::string> respelled_replacement_paths(const std::string &other, const std::set<std::string> &stops,
                                                    const Tree &ours) {
    std::string base = git_.run({"merge-base", "HEAD", other}).out;
    base = base.substr(0, base.find('\n'));
    const auto holds = [&](const std::string &revision, const std::string &path) {
      return git_.run({"cat-file", "-e", revision + ":" + path}).status == 0;
    };
    const auto bytes_at = [&](const std::string &revision, const std::string &path) {
      return git_.run({"cat-file", "blob", revision + ":" + path}).out;
    };
    const auto executable_at = [&](const std::string &revision, const std::string &path) {
      return git_.run({"ls-tree", revision, "--", path}).out.starts_with("100755");
    };
    if (stops.empty()) return {};
    std::set<std::string> paths;
    const std::vector<std::string> base_files = nul_entries(git_.run({"ls-tree", "-r", "-z", "--name-only", base}).out);
    for (const std::string &path : stops) {
      // The new spelling on both sides: one side made the name anew there, the other renamed the
      // base's file in case to it and left it as it was. One node, whose content only the first
      // side changed: the library holds that side's file, where git sees two files added, or a
      // rename against a deletion, and stops.
      if (ours.count(path) && !holds(base, path)) {
        std::vector<std::string> spellings;
        for (const std::string &entry : base_files)
          if (!entry.empty() && entry != path && lower(entry) == lower(path)) spellings.push_back(entry);
        if (spellings.size() != 1) return {};
        const std::string &was = spellings.front();
        if (holds("HEAD", was) || holds(other, was) || !holds("HEAD", path) || !holds(other, path)) return {};
        const auto version = [&](const std::string &revision, const std::string &at) {
          return std::string(executable_at(revision, at) ? "x:" : "f:") + bytes_at(revision, at);
        };
        const std::string kept = version(base, was), mine = version("HEAD", path), theirs = version(other, path);
        const std::string renewed = mine == kept ? theirs : theirs == kept ? mine : std::string();
        if (renewed.empty() || ours.at(path) != renewed) return {};
        paths.insert(path);
        continue;
      }
      std::vector<std::string> twins;
      for (const auto &[entry, what] : ours)
        if (entry != path && lower(entry) == lower(path)) twins.push_back(entry);
      if (twins.size() != 1 || ours.count(path) || !holds(base, path) || holds(base, twins.front())) return {};
      const std::string &twin = twins.front();
      // The side that made the new spelling no longer holds the old one; the other side holds
      // only the old one, with the base's bytes.
      std::string renewing, keeping;
      if (holds("HEAD", twin) && !holds("HEAD", path) && holds(other, path) && !holds(other, twin)) {
        renewing = "HEAD";
        keeping = other;
      } else if (holds(other, twin) && !holds(other, path) && holds("HEAD", path) && !holds("HEAD", twin)) {
        renewing = other;
        keeping = "HEAD";
      } else {
        return {};
      }
      // The keeping side's edit of the bytes merges into the new content where that holds the
      // base's bytes as they were (moved in from a twin of the base, say); where both changed
      // them, the file respelled in its folders only, or in its own name by the commit that took
      // the old spelling away, is one node changed on both sides, whose edits merge by lines (a
      // conflict here where they overlap). Made anew in a later commit, it is another file.
      const bool bytes_changed = bytes_at(keeping, path) != bytes_at(base, path);
      std::string bytes = bytes_changed ? bytes_at(keeping, path) : bytes_at(renewing, twin);
      if (bytes_changed && bytes_at(renewing, twin) != bytes_at(base, path)) {
        if (leaf_of(twin) != leaf_of(path) && !respelled_in_one_commit(base, renewing, path, twin)) return {};
        const bool here = renewing == "HEAD";
        const std::optional<std::string> merged =
            merged_by_lines(here ? bytes_at(renewing, twin) : bytes_at(keeping, path), bytes_at(base, path),
                            here ? bytes_at(keeping, path) : bytes_at(renewing, twin));
        if (!merged) return {};
        bytes = *merged;
      }
      const bool mode_changed = executable_at(keeping, path) != executable_at(base, path);
      const bool executable = mode_changed ? executable_at(keeping, path) : executable_at(renewing, twin);
      if (ours.at(twin) != std::string(executable ? "x:" : "f:") + bytes) return {};
      paths.insert(path);
      paths.insert(twin);
    }
    return paths;
  }
  // Whether the newest commit since `base` on `side` that took `was` away put `now` (its name in
  // another case) in its place, which its parent did not hold: one commit's scan finds the new
  // file in the old one's name and stages that node respelled, with the new bytes.
  bool respelled_in_one_commit(const std::string &base, const std::string &side, const std::string &was,
                               const std::string &now) {
    std::string commit =
        git_.run({"log", "--no-renames", "--format=%H", "--diff-filter=D", "-n1", base + ".." + side, "--", was}).out;
    commit = commit.substr(0, commit.find('\n'));
    if (commit.empty()) return false;
    return git_.run({"cat-file", "-e", commit + ":" + now}).status == 0 &&
           git_.run({"cat-file", "-e", commit + "^:" + now}).status != 0;
  }
  // Git's merge in `mode` made again and finished with the library's files at `paths`, the rest
  // of its tree compared with the library's; then compared as after any merge.
  bool settle_respelled_replacements(const std::string &other, GitMode mode, const std::set<std::string> &paths,
                                     const Tree &ours, const DravRevisionCommitEventData &committed) {
    const GitMerged kept = git_merge(other, mode, true);
    if (!kept.conflict) return fail("git's merge did not stop the second time"), true;
    Tree rest_ours = without(ours, paths), rest_git = without(kept.tree, paths);
    if (rest_ours != rest_git && two_spellings(rest_ours, rest_git)) {
      // Beside the names made anew, one folder here where git keeps two spellings of it (a file
      // one side added in the folder the other renamed in case): git's merge, stopped as it is,
      // takes the library's tree, and the walk goes on.
      settle_git_merge_as_ours(other, ours, committed, true,
                               "partings taken up: two spellings in git beside names made anew in another case");
      return true;
    }
    if (rest_ours != rest_git)
      return fail("merged trees differ beside the names made anew in another case:\n" +
                  describe_difference(rest_ours, rest_git)),
             true;
    std::string list;
    for (const std::string &path : paths) {
      list += " " + path;
      const fs::path at = git_.root() / fs::u8path(path);
      const auto found = ours.find(path);
      if (found == ours.end()) {
        fs::remove(at);
        continue;
      }
      fs::create_directories(at.parent_path());
      std::ofstream(at, std::ios::binary | std::ios::trunc) << found->second.substr(2);
      const fs::perms all = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
      fs::permissions(at, all, found->second[0] == 'x' ? fs::perm_options::add : fs::perm_options::remove);
    }
    note("  (clean here, git stopped at a file made anew in another case:" + list + ")");
    ++counts["merges of a mode change into a file made anew in another case"];
    if (!git_.commit_all("merge " + other)) return fail("git commit of the merge failed"), true;
    pair_commit(committed);
    last_merge_ = hex(hash_of(committed.revision));
    compare_trees("merge");
    if (!failed()) compare_committed();
    if (!failed()) compare_status();
    return true;
  }

  // A merge whose tree git keeps under two spellings, taken up as the library's: a file git's
  // merge left under one spelling of a folder on its way, which the library's merge put under
  // the other (into the folder of that name the other side made anew, one node whatever its
  // case), is moved there in git. Here that is a move of the file the merge made, not one the
  // walk called: a later merge that meets it against the other side's deletion of the file
  // stops at it, as it stops at a file moved with the move call, where git, which sees the
  // merge's commit move the file, may merge cleanly. Only a file of the same name, bytes and
  // mode in both trees, held in each under the one spelling alone.
  void note_moves_of_the_merge(const Tree &ours, const Tree &theirs) {
    for (const auto &[path, what] : ours) {
      if (theirs.count(path)) continue;
      std::vector<std::string> spellings;
      for (const auto &[at, there] : theirs)
        if (lower(at) == lower(path) && !ours.count(at)) spellings.push_back(at);
      if (spellings.size() != 1 || theirs.at(spellings.front()) != what) continue;
      const std::string &at = spellings.front();
      if (at.substr(at.rfind('/') + 1) != path.substr(path.rfind('/') + 1)) continue;
      merge_moves_.emplace(at, path);
    }
  }

  // Where a merge's outcome parts from git's by design and no comparison of the merged trees
  // holds (see the list at the top), git is brought to the library's outcome so that the walk
  // goes on from the same trees: git's merge in `mode` made again and its working tree replaced
  // by the library's merged files, committed as git's merge (over the conflicts it stopped at,
  // or amending its clean merge); then compared as after any merge. `counted` names the count.
  void take_up_merge(const std::string &other, GitMode mode, const Tree &ours,
                     const DravRevisionCommitEventData &committed, const std::string &counted) {
    const GitMerged kept = git_merge(other, mode, true);
    settle_git_merge_as_ours(other, ours, committed, kept.conflict, counted);
  }
  // Git's merge of `other`, made and stopped (`stopped`) or committed, given the library's
  // merged tree `ours` and committed as git's merge; paired with the library's merge commit.
  void settle_git_merge_as_ours(const std::string &other, const Tree &ours, const DravRevisionCommitEventData &committed,
                                bool stopped, const std::string &counted) {
    const Tree theirs = files_of(git_.root());
    std::string list;
    for (const auto &[path, what] : theirs)
      if (!ours.count(path)) {
        fs::remove(git_.root() / fs::u8path(path));
        list += " -" + path;
      }
    drop_empty_git_folders();
    for (const auto &[path, what] : ours) {
      const auto found = theirs.find(path);
      if (found != theirs.end() && found->second == what) continue;
      list += " " + path;
      const fs::path at = git_.root() / fs::u8path(path);
      std::error_code error;
      if (fs::is_directory(fs::symlink_status(at, error))) fs::remove_all(at);
      fs::create_directories(at.parent_path());
      std::ofstream(at, std::ios::binary | std::ios::trunc) << what.substr(2);
      const fs::perms all = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
      fs::permissions(at, all, what[0] == 'x' ? fs::perm_options::add : fs::perm_options::remove);
    }
    note("  (" + counted + ", git given the library's tree:" + list + ")");
    ++counts[counted];
    const bool committed_in_git =
        stopped ? git_.commit_all("merge " + other)
                : git_.run({"add", "-A"}).status == 0 && git_.run({"commit", "-q", "--amend", "--no-edit"}).status == 0;
    if (!committed_in_git) return fail("git's commit of the library's merged tree failed");
    pair_commit(committed);
    last_merge_ = hex(hash_of(committed.revision));
    compare_trees("merge");
    if (!failed()) compare_committed();
    if (!failed()) compare_status();
  }

  // Git's merge of `other` in `mode` made for good and paired with the library's merge commit.
  void pair_merge(const std::string &other, GitMode mode, const DravRevisionCommitEventData &committed, bool compare) {
    const GitMerged done = git_merge(other, mode, true);
    if (done.conflict) return fail("git's merge stopped the second time");
    pair_commit(committed);
    last_merge_ = hex(hash_of(committed.revision));
    if (!compare) return;
    compare_trees("merge");
    if (!failed()) compare_committed();
    if (!failed()) compare_status();
  }

  // Both go back to where they stood before a merge: the library by aborting it, git by its
  // merge --abort when `git_too` (else git's merge was already taken back).
  void undo_merge(bool git_too, const std::string &after) {
    const bool twice = names_in_two_cases(read_tree(library_.root()));
    Calls aborted;
    if (aborted.failed(library_.abort_merge(aborted)))
      return fail("merge abort failed: " + aborted.first_error() + aborted.last_logs());
    if (spelled_twice_by(twice, "the merge's abort")) return;
    const std::set<std::string> users = users_files_;
    if (git_too && !abort_git_merge())
      return fail("git merge --abort failed; git status:\n" + git_.run({"status", "--porcelain=v1"}).out);
    respell_users_folders(users);
    compare_trees(after);
    if (failed()) failure_ += aborted.last_logs();
    if (!failed()) compare_status();
  }

  // A folder this side keeps empty, which git cannot hold, renamed in case by the other side
  // and written into by the merge, where the user then put a file of their own: the abort gives
  // the folder this side's spelling back with the user's file in it, as a name is one node here
  // whatever its case (the scan pairs names that differ only in case with one node). Git, which
  // tracks nothing there, leaves the file under the merge's spelling. Only that is accepted: the
  // user's own file, its bytes and its name kept, folders that differ only in case, nothing of
  // git's in them; the walk then gives git's folder the library's spelling, and the status
  // comparison that follows checks that this side's folder is what the library gave back.
  void respell_users_folders(const std::set<std::string> &users) {
    const Tree ours = files_of(library_.root());
    const Tree theirs = files_of(git_.root());
    for (const std::string &path : users) {
      const auto in_git = theirs.find(path);
      if (in_git == theirs.end() || ours.count(path)) continue;
      const auto here = std::find_if(ours.begin(), ours.end(), [&](const auto &entry) {
        return !theirs.count(entry.first) && lower(entry.first) == lower(path) && entry.second == in_git->second;
      });
      if (here == ours.end()) continue;
      const fs::path spelled = fs::u8path(here->first), written = fs::u8path(path);
      if (spelled.filename() != written.filename()) continue;
      // The outermost folder spelled otherwise.
      fs::path git_folder, library_folder;
      for (auto a = written.begin(), b = spelled.begin(); a != written.end() && b != spelled.end(); ++a, ++b) {
        git_folder /= *a;
        library_folder /= *b;
        if (*a != *b) break;
      }
      if (git_folder == written) continue;
      if (!nul_entries(git_.run({"ls-files", "-z", "--", git_folder.string()}).out).empty()) continue;
      std::error_code error;
      if (fs::exists(fs::symlink_status(git_.root() / library_folder, error))) continue;
      fs::rename(git_.root() / git_folder, git_.root() / library_folder, error);
      if (error) continue;
      ++counts["the user's files in this side's empty folder given its spelling back by an abort"];
    }
  }

  // The merge just made taken back by a revert of it, against its first parent.
  void revert_step() {
    if (!last_merge_ || !settle() || !last_merge_) return;
    note("revert the merge");
    const Tree before = files_of(library_.root());
    const bool twice = names_in_two_cases(read_tree(library_.root()));
    Calls calls;
    if (calls.failed(library_.revert(calls, *last_merge_))) return fail("revert failed: " + calls.first_error());
    if (spelled_twice_by(twice, "the revert of the merge")) return;
    drop_empty_git_folders();
    bool git_conflict = git_.run({"revert", "--no-edit", "-m", "1", "HEAD"}).status != 0;
    const bool conflict = !calls.conflicts.empty();
    // A merge that changed nothing against its first parent leaves git's revert nothing to
    // commit, which it reports as a failure with no path unmerged; that is no conflict.
    const bool nothing_to_commit =
        git_conflict && nul_entries(git_.run({"diff", "--name-only", "-z", "--diff-filter=U"}).out).empty() &&
        git_.run({"diff", "--cached", "--quiet", "HEAD"}).status == 0;
    if (nothing_to_commit && !conflict) {
      note("  (a revert of a merge that changed nothing)");
      ++counts["reverts of merges that changed nothing"];
      if (!calls.committed) {
        if (git_.run({"revert", "--abort"}).status != 0) return fail("git revert --abort failed");
        last_merge_.reset();
        return compare_trees("revert");
      }
      if (git_.run({"commit", "-q", "--allow-empty", "--no-edit"}).status != 0) return fail("git's empty revert commit failed");
      git_conflict = false;
    }
    if (conflict != git_conflict) return fail(std::string("revert verdict differs: ") + (conflict ? "conflict here" : "clean here"));
    ++counts["reverts of merges"];
    if (conflict) {
      // Now and then the user edits a file the revert wrote cleanly: both refuse to abort over
      // it, naming it, and the user puts it back.
      if (std::uniform_int_distribution<int>(0, 1)(abort_random_) == 0 && !edit_refused_by_revert_abort(before, calls.conflicts))
        return;
      Calls aborted;
      if (aborted.failed(library_.abort_revert(aborted))) return fail("revert abort failed: " + aborted.first_error());
      if (git_.run({"revert", "--abort"}).status != 0) return fail("git revert --abort failed");
      return compare_trees("revert abort");
    }
    if (!calls.committed) return fail("revert not committed");
    pair_commit(*calls.committed);
    last_merge_.reset();
    compare_trees("revert");
    if (!failed()) compare_committed();
    if (!failed()) compare_status();
  }

  // Whether the walk goes on after the user's edit of a file a conflicted revert wrote cleanly,
  // which both refuse to abort over; the file is put back.
  bool edit_refused_by_revert_abort(const Tree &before, const std::vector<std::string> &conflicts) {
    std::set<std::string> unmerged;
    for (const std::string &path : nul_entries(git_.run({"diff", "--name-only", "-z", "--diff-filter=U"}).out))
      unmerged.insert(path);
    const Tree during = files_of(library_.root()), git_during = files_of(git_.root());
    std::vector<std::string> candidates;
    for (const auto &[path, what] : during) {
      const auto was = before.find(path);
      const auto in_git = git_during.find(path);
      if ((was != before.end() && was->second == what) || in_git == git_during.end() || in_git->second != what) continue;
      if (path.find('~') != std::string::npos || unmerged.count(path) || near_any(path, conflicts) ||
          spelled_otherwise(path, during) || spelled_otherwise(path, before) || what.rfind("f:", 0) != 0)
        continue;
      candidates.push_back(path);
    }
    if (candidates.empty()) return true;
    const std::string path = candidates[std::uniform_int_distribution<std::size_t>(0, candidates.size() - 1)(abort_random_)];
    const std::string reverted = during.at(path).substr(2);
    note("edit after the revert " + path);
    put(path, reverted + "edited after the revert\n");
    Calls refused;
    if (library_.abort_revert(refused) != 1) return fail("revert abort over the user's edit of " + path + " went ahead"), false;
    if (refused.first_error() != "Local modifications prevent synchronization")
      return fail("revert abort refused with: " + refused.first_error()), false;
    if (!refused.named(path)) return fail("the refused revert abort did not name " + path), false;
    git_.run({"update-index", "-q", "--refresh"});
    if (git_.run({"revert", "--abort"}).status == 0) return fail("git aborted the revert over the user's edit of " + path), false;
    ++counts["revert aborts refused for the user's edits"];
    note("put back " + path);
    put(path, reverted);
    return true;
  }

  // The history of the current branch, newest first, is git's first-parent chain, and each
  // revision's parents are those of the commit it stands for.
  void check_history() {
    Calls calls;
    if (calls.failed(library_.history(calls))) return fail("history failed: " + calls.first_error());
    const std::string out = git_.run({"rev-list", "--first-parent", "--parents", "HEAD"}).out;
    std::vector<std::vector<std::string>> chain;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::vector<std::string> ids;
      for (std::string id; words >> id;) ids.push_back(id);
      chain.push_back(ids);
    }
    const auto mapped = [&](const std::uint8_t (&bytes)[32]) -> std::string {
      const std::string key = hex(hash_of(bytes));
      if (key == std::string(64, '0')) return "";
      const auto found = revisions_.find(key);
      return found == revisions_.end() ? "?" + key : found->second;
    };
    std::vector<std::vector<std::string>> ours;
    for (const auto &entry : calls.history) {
      std::vector<std::string> ids = {mapped(entry.revision)};
      for (const std::string &parent : {mapped(entry.parent_self), mapped(entry.parent_other)})
        if (!parent.empty()) ids.push_back(parent);
      ours.push_back(ids);
    }
    // The library's first revision (the repository's creation) has no git commit.
    while (!ours.empty() && ours.back().front().rfind("?", 0) == 0) ours.pop_back();
    if (!chain.empty() && chain.back().size() == 1 && !ours.empty() && ours.back().size() == 2) ours.back().pop_back();
    if (ours != chain)
      fail("history differs: " + std::to_string(ours.size()) + " revisions here, " + std::to_string(chain.size()) +
           " commits in git's first-parent chain");
  }

  unsigned seed_;
  std::mt19937 random_;
  // Decides on the shapes of names, contents and links that walks with tree shapes add, so that
  // a walk without them takes the same steps as before they were added.
  std::mt19937 shapes_random_;
  // Decides when a step of names in two cases on two sides comes, apart from the other steps.
  std::mt19937 case_sides_random_;
  // Decides when a switch meets the user's work in progress, apart from the other steps.
  std::mt19937 work_random_;
  // Decides on the user's work while a merge is in progress, apart from the other steps.
  std::mt19937 abort_random_;
  // Decides when and how a name renamed in case on one branch is made the other kind on another,
  // apart from the other steps.
  std::mt19937 case_kinds_random_;
  // Decides when a file is moved away on both sides with its name taken, and everything that
  // step does, apart from the other steps.
  std::mt19937 moved_away_random_;
  std::mt19937 empty_twin_random_;
  std::string empty_twin_;  // the user's empty folder made in another case before the last switch
  std::mt19937 made_anew_random_;
  // Decides when a file is replaced in its name in another case, and everything that step does,
  // apart from the other steps.
  std::mt19937 replaced_in_case_random_;
  // Decides when a file is moved away with another moved into its name in another case, and
  // everything that step does, apart from the other steps.
  std::mt19937 moved_into_random_;
  // Decides when a file is moved out of a folder then deleted, its name written anew in another
  // case on the other side, and everything that step does, apart from the other steps.
  std::mt19937 folder_left_random_;
  // Decides when a folder is moved into the name of one of its own files, against a rename of
  // case on the other side, and everything that step does, apart from the other steps.
  std::mt19937 into_own_file_random_;
  // Decides when the shapes of contents, modes and the user's work below come, and everything
  // they do, apart from the other steps.
  std::mt19937 more_shapes_random_;
  // Decides when the user's work stands where a merge moves, deletes or replaces a file, apart
  // from the other steps (that step's own choices are drawn with the shapes above).
  std::mt19937 users_work_random_;
  // Decides when the user's work stands beside a merge that goes ahead, apart from the rest.
  std::mt19937 beside_random_;
  // Decide when the user's work stands where a revert, or a reset of the branch, writes and
  // beside it, and everything those steps do, apart from the rest.
  std::mt19937 revert_work_random_;
  std::mt19937 reset_work_random_;
  // Decide when paths near the longest, and folders of a few hundred files, are made.
  std::mt19937 deep_random_;
  std::mt19937 crowded_random_;
  // Decides when the user's symbolic links come, and everything that step does.
  std::mt19937 links_random_;
  // Decides when a switch keeps or overwrites the user's work, and everything that step does.
  std::mt19937 forced_random_;
  // Decides when a switch or a merge is refused for the user's edit and what the user tries next.
  std::mt19937 refusal_random_;
  // Decides when a rename of case comes with a turned executable bit, and a folder renamed in
  // case takes files moved into it, and everything that step does.
  std::mt19937 case_mode_random_;
  // Decides when a file both branches change to the same bytes parts in its executable bit, and
  // everything that step does, apart from the other steps.
  std::mt19937 two_modes_random_;
  std::mt19937 sides_random_;  // taking a side in a merge's conflicts
  std::mt19937 held_back_random_;  // when a move is made for the merge to hold back, and how
  // Decides when a folder is moved away and made anew in its name in another case, against a
  // file under the old spelling on the other side, and everything that step does.
  std::mt19937 respelled_anew_random_;
  // What the base side file of a conflict at each of these paths (lowercased) holds, where the
  // step before the next merge knows the base's bytes of that one file on both sides.
  std::map<std::string, std::string> base_side_files_;
  std::set<std::string> users_files_;  // untracked files the user wrote while a merge was in progress
  LibrarySide library_;
  drav_test::GitRepository git_;
  bool tree_shapes_;
  bool two_modes_;
  bool take_sides_;
  bool respelled_anew_;
  bool accented_case_;
  bool take_side_asked_ = false;  // the next merge that stops takes a side wherever it can
  std::vector<std::string> branches_;
  std::string current_;
  std::map<std::string, std::string> revisions_;  // library revision (hex) to git commit
  std::map<std::string, std::set<std::string>> empty_folders_;  // by git commit: the library's folders without files
  std::optional<std::string> last_merge_;         // the library's merge commit at the head, hex
  bool stopped_ = false;  // ended early, where the comparison no longer holds
  int steps_made_ = 0;
  bool staged_ = false;   // a move staged since the last commit
  // Names renamed in case on disk since the last commit, as (from, to), in order.
  std::vector<std::pair<std::string, std::string>> case_renamed_;
  bool swapped_ = false;  // a file swapped for a folder since the last commit
  std::set<std::string> tracked_;  // what the staged state holds, as paths of files
  std::set<std::string> tracked_folders_;  // and the folders of the current revision
  std::set<std::string> moved_to_;  // where files were moved with the move call, on any branch
  std::string moved_away_to_;  // where the last file moved away with its name taken went
  std::set<std::pair<std::string, std::string>> moves_;  // and from where, as (from, to)
  std::set<std::string> given_up_;  // names whose held-back move out a side taken as mine gave up
  // Files a merge put under another spelling of a folder on their way than git's merge did,
  // which git then took as the library had them, as (git's path, the library's path).
  std::set<std::pair<std::string, std::string>> merge_moves_;
  std::map<std::pair<std::string, std::string>, std::set<std::string>> move_branches_;  // each one's branches
  std::vector<std::pair<std::string, std::string>> move_order_;  // every one, in the order made
  std::map<std::pair<std::string, std::string>, std::set<std::string>> move_commits_;  // git's commits of each
  std::vector<std::pair<std::pair<std::string, std::string>, std::string>> uncommitted_moves_;  // and branch
  std::vector<std::string> log_;
  std::string failure_;
};

int from_environment(const char *name, int fallback) {
  const char *value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

TEST(GitDifferential, RandomWorkAgreesWithGit) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const int walks = from_environment("DRAV_DIFFERENTIAL_WALKS", 4);
  const int steps = from_environment("DRAV_DIFFERENTIAL_STEPS", 60);
  const unsigned first = static_cast<unsigned>(from_environment("DRAV_DIFFERENTIAL_SEED", 1));
  const int tree_shapes_setting = from_environment("DRAV_DIFFERENTIAL_TREE_SHAPES", -1);
  if (from_environment("DRAV_DIFFERENTIAL_LOG", 0) != 0) {
    // The library's log lines reach each call, so that a failed call's report shows them.
    DravLogConfigureArgs logging{};
    drav_log_configure(&logging);
  }
  std::map<std::string, int> counts;
  int failures = 0;
  long long made = 0;
  for (int n = 0; n < walks; ++n) {
    const unsigned seed = first + static_cast<unsigned>(n);
    const drav_test::TempDir peer("drav-differential-git");
    const bool tree_shapes = tree_shapes_setting < 0 ? n % 2 == 1 : tree_shapes_setting != 0;
    Walk walk(seed, peer.path() / "tree", tree_shapes);
    walk.run(steps);
    EXPECT_FALSE(walk.failed()) << walk.report();
    if (!walk.failed() && from_environment("DRAV_DIFFERENTIAL_PRINT", 0) != 0) std::printf("%s", walk.report().c_str());
    if (const char *kept = std::getenv("DRAV_DIFFERENTIAL_KEEP"); walk.failed() && kept && *kept)
      walk.keep(fs::path(kept) / ("seed-" + std::to_string(seed)));
    failures += walk.failed() ? 1 : 0;
    made += walk.steps_made();
    for (const auto &[what, count] : walk.counts) counts[what] += count;
  }
  std::printf("%d walks of %d steps (%lld steps made), %d stopped at a difference:", walks, steps, made, failures);
  for (const auto &[what, count] : counts) std::printf(" %d %s,", count, what.c_str());
  std::printf("\n");
}

// One walk kept with the suite for what it reaches: a merge that replaces a folder of this side by
// a file the other side moved in, where this side deleted that file, with a conflict below the
// folder. The merge reported both conflicts while its staged state, and so the status, held
// only the folder's, so that settling it let the commit go without the file's.
TEST(GitDifferential, AWalkReachingAConflictBelowAFolderTheOtherSideReplacesAgreesWithGit) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const drav_test::TempDir peer("drav-differential-git");
  Walk walk(101004, peer.path() / "tree", true, false, false, false, false);
  walk.run(150);
  EXPECT_FALSE(walk.failed()) << walk.report();
}

// One walk kept with the suite for what it reaches: a merge stopped at conflicts that put a
// folder in place of this side's file, with a file the other side moved into it, and the user's
// edit of that file: the abort went ahead and took the edit with the folder.
TEST(GitDifferential, AWalkReachingAnAbortOverAnEditInAFolderTheMergeMadeInAFilesPlaceAgreesWithGit) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const drav_test::TempDir peer("drav-differential-git");
  Walk walk(105701, peer.path() / "tree", false, true, false, false, false);
  walk.run(150);
  EXPECT_FALSE(walk.failed()) << walk.report();
}

// One walk kept with the suite for what it reaches: a switch between two branches that hold one
// name in two spellings, the same bytes, in a folder one of them took in through a merge (so the
// two states number their nodes apart, and the number of that file on one side is another file's
// of the same name on the other): the switch kept the spelling of the branch it left, and status
// then listed a rename of case the user never made.
TEST(GitDifferential, AWalkReachingASwitchBetweenTwoSpellingsOfAFileInStatesNumberedApartAgreesWithGit) {
  if (!drav_test::GitRepository::available()) GTEST_SKIP() << "git is not installed";
  const drav_test::TempDir peer("drav-differential-git");
  Walk walk(134053, peer.path() / "tree", true);
  walk.run(70);
  EXPECT_FALSE(walk.failed()) << walk.report();
}

}  // namespace
