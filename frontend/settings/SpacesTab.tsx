// The settings page's Spaces tab: create, rename, remove and reorder spaces,
// and file each attached project into a space, reorder or remove it.
import { useCallback, useState, type KeyboardEvent, type PointerEvent, type ReactNode } from "react";
import { DropdownMenu } from "radix-ui";
import { Check, ChevronDown, GripVertical, Pencil, Trash2, X } from "lucide-react";
import { CHOICES, handleRemoveProject, type Project } from "../core/choices-state";
import { useStore } from "../core/store";
import { useDragReorder } from "../files/drag-reorder";
import { createSpace, moveProject, moveSpace, removeSpace, renameSpace, setProjectSpace, space_list, SPACES } from "../shell/spaces";
import { SETTINGS_NAMING } from "./settings-state";

// the rows make room for the dragged one this fast
const SLIDE_MS = 150;

/** What committing a name field does: nothing for a blank or unchanged name. */
export const name_commit = (text: string, current: string | null): string | null => {
  const name = text.trim();
  return name === "" || name === current ? null : name;
};

/** A project's path as its row shows it: without the leading "/" (the whole path is the row's tooltip). */
export const shown_path = (path: string) => (path.startsWith("/") ? path.slice(1) : path);

/** Moves a space in the order, taking the whole shown list as the order first (spaces only a project names have no place yet). */
export const move_in_order = (name: string, delta: number, projects: readonly Project[]) => {
  SPACES.set(space_list(SPACES.get(), projects));
  moveSpace(name, delta);
};

const NameField = ({ initial, action, onCommit, onCancel }: { initial: string; action: string; onCommit: (text: string) => void; onCancel: () => void }) => {
  const [text, set_text] = useState(initial);
  return (
    <div className="settings-row space-name-field">
      <input
        autoFocus
        placeholder="Space name"
        aria-label="Space name"
        value={text}
        onChange={(e) => set_text(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            onCommit(text);
          } else if (e.key === "Escape") {
            // the field takes Escape, so the page stays open
            e.preventDefault();
            onCancel();
          }
        }}
      />
      <button type="button" className="outline" onClick={onCancel}>
        Cancel
      </button>
      <button type="button" className="primary" disabled={text.trim() === ""} onClick={() => onCommit(text)}>
        {action}
      </button>
    </div>
  );
};

/** "Remove <name>", which asks in place: "Confirm" (named as the removal) and "Keep <name>". */
const RemoveButton = ({ name, onConfirm, asking, setAsking: set_asking }: { name: string; onConfirm: () => void; asking: boolean; setAsking: (v: boolean) => void }) =>
  asking ? (
    <>
      <button
        type="button"
        className="destructive"
        aria-label={`Remove ${name}`}
        onClick={() => {
          set_asking(false);
          onConfirm();
        }}
      >
        Confirm
      </button>
      <button type="button" className="icon-button" aria-label={`Keep ${name}`} title={`Keep ${name}`} onClick={() => set_asking(false)}>
        <X size={14} aria-hidden />
      </button>
    </>
  ) : (
    <button type="button" className="icon-button" aria-label={`Remove ${name}`} title={`Remove ${name}`} onClick={() => set_asking(true)}>
      <Trash2 size={14} aria-hidden />
    </button>
  );

type Reorder = ReturnType<typeof useDragReorder<never>>;

/** A row that drags by its grip; the grip's up and down arrows move it one place. */
const ReorderRow = ({
  name,
  index,
  count,
  reorder,
  onStep,
  children,
}: {
  name: string;
  index: number;
  count: number;
  reorder: Pick<Reorder, "drag" | "offset" | "start">;
  onStep: (delta: number) => void;
  children: ReactNode;
}) => {
  const offset = reorder.offset(index);
  const dragging = reorder.drag?.from === index;
  const key = (e: KeyboardEvent) => {
    if (reorder.drag || (e.key !== "ArrowUp" && e.key !== "ArrowDown")) return;
    e.preventDefault();
    const delta = e.key === "ArrowUp" ? -1 : 1;
    if (index + delta >= 0 && index + delta < count) onStep(delta);
  };
  return (
    <div
      className={`settings-row reorder-row${dragging ? " dragging" : ""}`}
      data-reorder=""
      style={{ transform: offset ? `translateY(${offset}px)` : undefined, transition: reorder.drag && !dragging ? `transform ${SLIDE_MS}ms` : undefined }}
      onPointerDown={(e: PointerEvent) => reorder.start(e, index)}
    >
      <button type="button" className="icon-button grip" data-grip="" aria-label={`Reorder ${name}`} title={`Reorder ${name}`} onKeyDown={key}>
        <GripVertical size={14} aria-hidden />
      </button>
      {children}
    </div>
  );
};

const SpaceRow = ({ name, index, count, reorder, projects }: { name: string; index: number; count: number; reorder: Pick<Reorder, "drag" | "offset" | "start">; projects: readonly Project[] }) => {
  const [renaming, set_renaming] = useState(false);
  const [asking, set_asking] = useState(false);
  if (renaming)
    return (
      <NameField
        initial={name}
        action="Save"
        onCancel={() => set_renaming(false)}
        onCommit={(text) => {
          const to = name_commit(text, name);
          set_renaming(false);
          if (to !== null) void renameSpace(name, to);
        }}
      />
    );
  return (
    <ReorderRow name={name} index={index} count={count} reorder={reorder} onStep={(d) => move_in_order(name, d, projects)}>
      <span className="settings-row-label">{name}</span>
      <span className="settings-row-control">
        {!asking && (
          <button type="button" className="icon-button" aria-label={`Rename ${name}`} title={`Rename ${name}`} onClick={() => set_renaming(true)}>
            <Pencil size={14} aria-hidden />
          </button>
        )}
        <RemoveButton name={name} asking={asking} setAsking={set_asking} onConfirm={() => void removeSpace(name)} />
      </span>
    </ReorderRow>
  );
};

const ProjectRow = ({ project, index, count, reorder, spaces }: { project: Project; index: number; count: number; reorder: Pick<Reorder, "drag" | "offset" | "start">; spaces: readonly string[] }) => {
  const [asking, set_asking] = useState(false);
  return (
    <ReorderRow name={project.name} index={index} count={count} reorder={reorder} onStep={(d) => void moveProject(project.path, d)}>
      <span className="settings-row-text">
        <span className="settings-row-label">{project.name}</span>
        <span className="muted project-path" title={project.path}>
          {/* an isolate keeps the path's own order while a long one is cut at its start */}
          <bdi dir="ltr">{shown_path(project.path)}</bdi>
        </span>
      </span>
      <span className="settings-row-control">
        <DropdownMenu.Root modal={false}>
          <DropdownMenu.Trigger asChild>
            <button type="button" className="outline" aria-label={`Space of ${project.name}`}>
              {project.space ?? "No space"} <ChevronDown size={12} aria-hidden />
            </button>
          </DropdownMenu.Trigger>
          <DropdownMenu.Portal>
            <DropdownMenu.Content className="menu" align="end" sideOffset={4}>
              <DropdownMenu.RadioGroup value={project.space ?? ""} onValueChange={(v) => void setProjectSpace(project.path, v === "" ? null : v)}>
                {[{ value: "", label: "No space" }, ...spaces.map((s) => ({ value: s, label: s }))].map((o) => (
                  <DropdownMenu.RadioItem key={o.value} className="menu-item" value={o.value}>
                    {o.label}
                    <DropdownMenu.ItemIndicator className="check">
                      <Check size={12} aria-hidden />
                    </DropdownMenu.ItemIndicator>
                  </DropdownMenu.RadioItem>
                ))}
              </DropdownMenu.RadioGroup>
            </DropdownMenu.Content>
          </DropdownMenu.Portal>
        </DropdownMenu.Root>
        <RemoveButton name={project.name} asking={asking} setAsking={set_asking} onConfirm={() => void handleRemoveProject(project.path)} />
      </span>
    </ReorderRow>
  );
};

export const SpacesTab = () => {
  const order = useStore(SPACES);
  const projects = useStore(CHOICES).projects;
  const naming = useStore(SETTINGS_NAMING);
  const spaces = space_list(order, projects);
  const space_key = useCallback((s: string) => s, []);
  const project_key = useCallback((p: Project) => p.path, []);
  const on_space_move = useCallback((s: string, delta: number) => move_in_order(s, delta, CHOICES.get().projects), []);
  const on_project_move = useCallback((p: Project, delta: number) => moveProject(p.path, delta), []);
  const space_drag = useDragReorder(spaces, space_key, on_space_move, "y");
  const project_drag = useDragReorder(projects, project_key, on_project_move, "y");
  const shown_spaces = space_drag.shown;
  const shown_projects = project_drag.shown;
  return (
    <>
      <div className="settings-heading">
        <h2>Spaces</h2>
        <button type="button" className="outline" onClick={() => SETTINGS_NAMING.set(true)}>
          New space
        </button>
      </div>
      <p className="muted">
        Switching space in the sidebar shows that set of projects alone. Everything else keeps running, out of sight and quiet. Drag to reorder; the switcher steps through spaces in this order.
      </p>
      {naming && (
        <NameField
          initial=""
          action="Create"
          onCancel={() => SETTINGS_NAMING.set(false)}
          onCommit={(text) => {
            const name = name_commit(text, null);
            SETTINGS_NAMING.set(false);
            if (name !== null) createSpace(name);
          }}
        />
      )}
      {spaces.length === 0 && !naming && <p className="muted">No spaces yet.</p>}
      <div className="reorder-list" ref={space_drag.list}>
        {shown_spaces.map((s, k) => (
          <SpaceRow key={s} name={s} index={k} count={shown_spaces.length} reorder={space_drag} projects={projects} />
        ))}
      </div>
      <div className="settings-heading">
        <h2>Projects</h2>
      </div>
      {projects.length > 1 && <p className="muted">Drag to reorder. The composer and the sidebar filter list projects in this order.</p>}
      {projects.length === 0 && <p className="muted">No projects attached yet. Attach one from the composer, then file it into a space here.</p>}
      <div className="reorder-list" ref={project_drag.list}>
        {shown_projects.map((p, k) => (
          <ProjectRow key={p.path} project={p} index={k} count={shown_projects.length} reorder={project_drag} spaces={spaces} />
        ))}
      </div>
    </>
  );
};
