// The live lists split by direction, with the detail of the selected record, in the main screen's column.

import { DetailPanel } from "../detail/DetailPanel";
import { FramesPanel } from "../frames/FramesPanel";
import { DecodedPanel } from "./DecodedPanel";

export function LiveLists() {
  return (
    <div className="grid grid-cols-1 gap-3 lg:grid-cols-2">
      <div className="h-72">
        <DecodedPanel dir="down" />
      </div>
      <div className="h-72">
        <FramesPanel dir="down" />
      </div>
      <div className="h-72">
        <DecodedPanel dir="up" />
      </div>
      <div className="h-72">
        <FramesPanel dir="up" />
      </div>
      <div className="h-96 lg:col-span-2">
        <DetailPanel />
      </div>
    </div>
  );
}
